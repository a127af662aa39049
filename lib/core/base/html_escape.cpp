/*
 * Escapes text byte by byte into named or numeric HTML entities; the set decides only how plus and
 * NUL come out.
 */
#include "base/html_escape.hpp"

namespace base {

std::string HtmlEscape(std::string_view text, HtmlSet set) {
  const bool tmpl = set == HtmlSet::kTemplate;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += tmpl ? "&#43;" : "+"; break;
      // The explicit length matters: a bare "\0" literal would convert to an empty view.
      case '\0': out += tmpl ? "\xef\xbf\xbd" : std::string_view("\0", 1); break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace base
