// The whole-document rule of the peers' json.Unmarshal.
#include "json/json.hpp"
#include "json/errors.hpp"
#include "json/scanner.hpp"

namespace base {

Error JsonCheckDocument(std::string_view body) {
  json_detail::ScanResult scan = json_detail::ScanValue(body);
  if (scan.error) {
    // An empty or cut-short document reads as the peers' whole-document decoder words it.
    std::string why = scan.error->Error();
    if (why == "EOF" || why == "unexpected EOF") return json_detail::SyntaxError("unexpected end of JSON input");
    return scan.error;
  }
  for (std::size_t i = scan.end; i < body.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
      return json_detail::SyntaxError("invalid character " + json_detail::QuoteChar(c) + " after top-level value");
  }
  return nullptr;
}

}  // namespace base
