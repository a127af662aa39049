/*
 * Splits http and https URLs into scheme, host, port and request target, and resolves a redirect's
 * Location against the URL that gave it. ParseUrl normalises as it goes: scheme and host in lower
 * case, the port filled in, the fragment gone, the target starting with "/". ResolveReference
 * relies on that form of its base and returns plain text, which has to go through ParseUrl before
 * it can be used.
 */
#include "ostraclient/url.hpp"

#include <charconv>
#include <vector>

#include "base/ascii.hpp"

namespace ostraclient {
namespace {

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of `text` when it starts with one ("https:"), else empty.
std::string_view SchemeOf(std::string_view text) {
  // A colon counts only if scheme characters alone precede it: "/a:b" has no scheme, while
  // "ostra:8443/x" yields "ostra", which ParseUrl then refuses as unsupported.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':') return i > 0 ? text.substr(0, i) : std::string_view{};
    if (!IsSchemeChar(text[i], i == 0)) return {};
  }
  return {};
}

// RFC 3986 5.2.4 on a path alone.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t at = 0;
  const bool absolute = !path.empty() && path.front() == '/';
  if (absolute) at = 1;
  bool trailing = false;
  // The bound is inclusive so that a path ending in "/" yields a last empty segment, which keeps
  // its final slash: "/a/" gives "a" and "", joined again as "/a/".
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(at, end - at);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so "/../x" becomes "/x".
      if (!kept.empty()) kept.pop_back();
      trailing = true;
    } else {
      kept.push_back(seg);
    }
    at = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // A final "." or ".." names a directory: "/a/b/.." becomes "/a/", not "/a".
  if (trailing && !out.empty() && out.back() != '/') out += '/';
  return out;
}

}  // namespace

std::string Url::Authority() const {
  // ParseUrl stores an IPv6 host without its brackets; they are put back here so that its colons
  // are not taken for the port's, as in "[::1]:8443".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::uint16_t own = https() ? 443 : 80;
  return port == own ? h : h + ":" + std::to_string(port);
}

base::Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // This also keeps CR and LF out of the host and target.
    if (u < 0x20 || u == 0x7f) return base::NewError("net/url: invalid control character in URL");
    if (u == ' ') return base::NewError("invalid character \" \" in URL");
  }
  Url url;
  std::string_view scheme = SchemeOf(text);
  url.scheme = base::ToLower(scheme);
  if (url.scheme != "http" && url.scheme != "https") {
    return base::NewError("unsupported protocol scheme \"" + std::string(scheme) + "\"");
  }
  std::string_view rest = text.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return base::NewError("http: no Host in request URL");
  rest.remove_prefix(2);
  // The authority may end at a query or fragment with no path between: "h?x=1" gives the host "h"
  // and, further down, the target "/?x=1".
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return base::NewError("user information in a URL is not supported");

  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::NewError("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::NewError("invalid port \"" + std::string(after) + "\" after host");
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return base::NewError("http: no Host in request URL");
  url.host = base::ToLower(host);
  url.port = url.https() ? 443 : 80;
  // An empty port, as in "h:", keeps the scheme's default.
  if (!port.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end pointer check refuses trailing text such as "80a"; a number too large for `value` is
    // caught by `ec`.
    if (ec != std::errc{} || ptr != port.data() + port.size() || value == 0 || value > 65535) {
      return base::NewError("invalid port \":" + std::string(port) + "\" after host");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  rest = rest.substr(0, rest.find('#'));
  url.target = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return url;
}

std::string ResolveReference(const Url& base, std::string_view reference) {
  reference = reference.substr(0, reference.find('#'));
  if (!SchemeOf(reference).empty()) return std::string(reference);
  if (reference.starts_with("//")) return base.scheme + ":" + std::string(reference);
  const std::string origin = base.scheme + "://" + base.Authority();
  const std::string_view base_path = std::string_view(base.target).substr(0, base.target.find('?'));
  // Reached for a reference that was only a fragment, such as "#top": the base's own target is
  // used again, query included.
  if (reference.empty()) return origin + base.target;
  if (reference.front() == '?') return origin + std::string(base_path) + std::string(reference);
  std::string_view ref_path = reference.substr(0, reference.find('?'));
  // The query is split off before dot segments are removed, so a "/../" inside it is left alone.
  std::string_view query = reference.substr(ref_path.size());
  std::string merged;
  if (reference.front() == '/') {
    merged = std::string(ref_path);
  } else {
    // The base's last segment is replaced: from "/x/y", the reference "../z?k=2" merges to
    // "/x/../z" and ends up as "/z?k=2".
    merged = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(ref_path);
  }
  return origin + RemoveDotSegments(merged) + std::string(query);
}

}  // namespace ostraclient
