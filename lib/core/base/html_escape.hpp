// HTML escaping for the two kinds of page the agents write. The character sets differ because each
// page has to match the page its peer writes byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace base {

enum class HtmlSet {
  // The redirect body of the HTTPS server, as the peer's net/http writes it (its htmlReplacer):
  // & < > " ' only.
  kHttpServer,
  // The RPC debug page, which the peer's net/rpc renders through html/template: the same five, plus
  // + (&#43;) and NUL (U+FFFD).
  kTemplate,
};

std::string HtmlEscape(std::string_view text, HtmlSet set);

}  // namespace base
