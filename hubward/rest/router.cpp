#include "rest/router.hpp"

#include "base/html_escape.hpp"

namespace rest {
namespace {

// The lexical path cleaning of the peers' path package.
std::string CleanSlashPath(std::string_view p) {
  // p starts with '/'.
  std::string out;
  out.reserve(p.size());
  std::size_t i = 0;
  const std::size_t n = p.size();
  out.push_back('/');
  i = 1;
  while (i < n) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == n || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == n || p[i + 2] == '/')) {
      i += 2;
      if (out.size() > 1) {
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        if (out.size() > 1) out.pop_back();
      }
    } else {
      if (out.size() > 1) out.push_back('/');
      while (i < n && p[i] != '/') out.push_back(p[i++]);
    }
  }
  return out;
}

std::string WithQuery(const Request& req, std::string location) {
  if (!req.raw_query.empty()) {
    location.push_back('?');
    location.append(req.raw_query);
  }
  return location;
}

// Every byte that `keep` refuses as "%" and two hexadecimal digits out of `digits`.
template <class Keep>
std::string PercentEscape(std::string_view s, Keep keep, const char* digits) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// The standard redirect escapes the bytes past ASCII, in lower case.
std::string HexEscapeNonAscii(std::string_view s) {
  return PercentEscape(s, [](unsigned char c) { return c < 0x80; }, "0123456789abcdef");
}

// The redirect of a path that is not in clean form: a bare 301 with the cleaned location.
void CleanRedirect(const Request& req, Response& res, std::string_view path) {
  res.status = 301;
  res.headers.Set("Location", WithQuery(req, EscapePath(path)));
}

// The redirect of a route's path with a slash appended: the standard redirect answer, which carries
// a short HTML body for GET.
void SlashRedirect(const Request& req, Response& res, std::string_view path) {
  std::string url = WithQuery(req, EscapePath(path));
  res.status = 301;
  if (req.method == "GET" || req.method == "HEAD") {
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
  }
  if (req.method == "GET") {
    res.body = "<a href=\"" + base::HtmlEscape(url, base::HtmlSet::kHttpServer) + "\">Moved Permanently</a>.\n\n";
  }
  res.headers.Set("Location", HexEscapeNonAscii(url));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p;
  if (path.front() != '/') p.push_back('/');
  p.append(path);
  std::string np = CleanSlashPath(p);
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment after the leading slash must be a real name; only the last may be empty (a
  // trailing slash).
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  auto keep = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' ||
           c == ';' || c == '=' || c == '@';
  };
  return PercentEscape(path, keep, "0123456789ABCDEF");
}

Router::Router(Routes routes, std::shared_ptr<ServeObserver> observer)
    : routes_(std::move(routes)), observer_(std::move(observer)) {}

Router::Match Router::Find(const Request& req, std::size_t& route) const {
  const std::string& path = req.path;
  Match found = Match::kNone;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const std::string& pattern = routes_[i].Pattern;
    bool exact = path == pattern;
    bool slashed = !exact && path.size() == pattern.size() + 1 && path.back() == '/' &&
                   path.compare(0, pattern.size(), pattern) == 0;
    if (!exact && !slashed) continue;
    if (req.method != routes_[i].Method) {
      // Another route of the same path may still take the method; a 405 counts against the first.
      if (found == Match::kNone) found = Match::kOtherMethod, route = i;
      continue;
    }
    route = i;
    return slashed ? Match::kSlashed : Match::kExact;
  }
  return found;
}

bool Router::RouteToRun(const Request& req, Response& res, std::size_t& route) const {
  route = ServeObserver::kUnmatched;
  if (!IsCleanPath(req.path)) {
    CleanRedirect(req, res, CleanPath(req.path));
  } else {
    switch (Find(req, route)) {
      case Match::kExact: return true;
      case Match::kSlashed: SlashRedirect(req, res, routes_[route].Pattern); break;
      case Match::kOtherMethod: res.status = 405; break;
      case Match::kNone: HttpError(res, "404 page not found", 404); break;
    }
  }
  if (observer_) observer_->Served(route, res.status == 0 ? 200 : res.status);
  return false;
}

bool Router::AnswerPromptly(const Request& req, Response& res) const {
  std::size_t route;
  return !RouteToRun(req, res, route);
}

boost::asio::awaitable<void> Router::Serve(const Request& req, Response& res) const {
  std::size_t route;
  if (!RouteToRun(req, res, route)) co_return;
  co_await routes_[route].HandlerFunc(req, res);
  if (observer_) observer_->Served(route, res.status == 0 ? 200 : res.status);
}

std::shared_ptr<const Router> NewRouter(Routes routes, std::shared_ptr<ServeObserver> observer) {
  return std::make_shared<const Router>(std::move(routes), std::move(observer));
}

PromptAnswer PromptAnswerOf(std::shared_ptr<const Router> router) {
  return [router](const Request& req, Response& res) { return router->AnswerPromptly(req, res); };
}

Handler HandlerOf(std::shared_ptr<const Router> router) {
  return [router](const Request& req, Response& res) { return router->Serve(req, res); };
}

}  // namespace rest
