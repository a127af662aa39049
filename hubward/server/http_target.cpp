/*
 * Cuts the query off at the first '?', strips any scheme and authority from the rest, and
 * percent-decodes only the remaining path.
 */
#include "server/http_target.hpp"

#include "rest/handler.hpp"

namespace hubward::server {

bool SplitTarget(std::string_view target, std::string& path, std::string& raw_query) {
  if (target.empty()) return false;
  std::string_view rest = target;
  std::size_t q = rest.find('?');
  raw_query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  // With no '?', q is npos and this keeps everything. Cutting here stops a "://" inside the query
  // from passing for a scheme below.
  rest = rest.substr(0, q);
  if (rest == "*") {
    path.assign(1, '*');
    return true;
  }
  if (rest.front() != '/') {
    // Absolute form: a scheme, "://", an authority, then the path (possibly empty).
    std::size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : rest.substr(0, colon)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                c == '-' || c == '.';
      if (!ok) return false;
    }
    rest = rest.substr(colon + 3);
    std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  return rest::Unescape(rest, false, path);
}

}  // namespace hubward::server
