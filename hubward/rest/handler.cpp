/*
 * Implements the HTTP helpers that request handlers share: the header list, handler wrapping, the
 * plain-text error answer, form and query decoding, and status texts. FormValue looks in the body
 * and then in the raw query; both go through ParseQuery, which splits the text before Unescape
 * decodes each piece. Headers is a plain vector searched linearly, so field order and duplicates
 * survive until Set or Del removes them. Apart from the wrapper that Adapt returns, everything
 * here runs synchronously and keeps no state between calls.
 */
#include "rest/handler.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace rest {
namespace {

// Methods compare case-sensitively, the media type does not. Parameters are cut off first, so
// "application/x-www-form-urlencoded; charset=utf-8" still counts; a missing header yields an
// empty type and false.
bool IsUrlEncodedForm(const Request& req) {
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return false;
  std::string_view ct = req.headers.Get("Content-Type");
  ct = base::Trim(ct.substr(0, ct.find(';')), base::kHttpSpace);
  return base::EqualFold(ct, "application/x-www-form-urlencoded");
}

// Looks the key up in a query text without building the whole map.
bool FindValue(std::string_view text, std::string_view key, std::string& out) {
  // `out` is written only on a match, and FormValue relies on that when it searches a second text
  // with the same string.
  for (const auto& [k, v] : ParseQuery(text)) {
    if (k == key) {
      out = v;
      return true;
    }
  }
  return false;
}

}  // namespace

// The view points into the stored field, so changing the headers can invalidate it. An absent
// field and an empty one look alike here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (base::EqualFold(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return base::EqualFold(f.first, name); });
}

void Headers::Set(std::string name, std::string value) {
  // Must run before `name` is moved from. The new field goes to the end, so a replaced header
  // loses its old position.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFold(f.first, name); });
}

Handler Adapt(Handler handler, std::vector<Adapter> adapters) {
  // With adapters {A, B} the result is B(A(handler)): the last adapter sees the request first.
  for (Adapter& adapter : adapters) handler = adapter(std::move(handler));
  // The coroutine reaches `inner` through this closure, so the returned Handler must outlive every
  // call still in progress.
  return [inner = std::move(handler)](const Request& req, Response& res) -> boost::asio::awaitable<void> {
    struct ClearValues {
      const Request& req;
      // Runs when the coroutine frame unwinds, so the values are also dropped when the handler
      // throws; `values` is mutable, which permits this through a const request.
      ~ClearValues() { req.values.clear(); }
    } clear{req};
    // Awaited rather than returned: handing back the inner awaitable would destroy `clear` before
    // the handler had run.
    co_await inner(req, res);
  };
}

void HttpError(Response& res, std::string_view text, int status) {
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body.assign(text);
  res.body.push_back('\n');
}

// On false, `out` holds whatever was decoded before the bad escape. `in` must not view `out`,
// which is cleared first.
bool Unescape(std::string_view in, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%2" has size 2, so 0 + 2 >= 2 fails it, while "%2F" passes and
      // gives 2 * 16 + 15 = 47, '/'.
      if (i + 2 >= in.size()) return false;
      int hi = base::HexValue(in[i + 1]), lo = base::HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Splitting precedes decoding, so an escaped separator stays data: "a=x%26y&&b;c=1&d" gives {a,
// "x&y"} and {d, ""}, with the empty pair and the one holding ';' dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string FormValue(const Request& req, std::string_view key) {
  constexpr std::size_t kMaxFormSize = 10 << 20;  // larger form bodies are ignored, as the peers do
  std::string value;
  // The limit is inclusive, 10,485,760 bytes. A key present in the body with an empty value still
  // wins, and the query is not consulted.
  if (IsUrlEncodedForm(req) && req.body.size() <= kMaxFormSize && FindValue(req.body, key, value)) {
    return value;
  }
  FindValue(req.raw_query, key, value);
  return value;
}

// The views refer to string literals, so they stay valid for the whole program.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace rest
