// UTF-8 in the peer's terms (its unicode/utf8 package): one decoder and one encoder for the formatter,
// the XML tokenizer and the JSON reader, so that all three agree on what is invalid.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// utf8.DecodeRuneInString: the first rune of s and its length in bytes. An invalid, overlong,
// surrogate or truncated sequence decodes as (kRuneError, 1); an empty s as (kRuneError, 0).
std::pair<char32_t, int> DecodeRune(std::string_view s);

// utf8.AppendRune: surrogates and values above kMaxRune are written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace base
