// The peer's strconv.Quote: the quoting of %q, and of the texts its libraries quote in error messages.
#pragma once

#include <string>
#include <string_view>

namespace base {

// strconv.Quote.
std::string Quote(std::string_view s);

namespace gofmt {
// Appends the strconv.Quote form of s (ascii_only: QuoteToASCII).
void AppendQuote(std::string& out, std::string_view s, bool ascii_only = false);
}  // namespace gofmt

}  // namespace base
