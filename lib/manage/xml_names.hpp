// Character classes of XML names, and the UTF-8 and character-range checks the tokenizer applies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace manage::xml {

bool IsNameFirst(char32_t c);  // Letter, "_" or ":"
bool IsNameChar(char32_t c);   // the other characters a name may continue with

// Decodes one UTF-8 sequence at the start of s (non-empty): the code point and its length; an
// invalid or truncated sequence gives U+FFFD with length 1.
char32_t DecodeRune(std::string_view s, std::size_t& len);
// Appends c as UTF-8; surrogates and values above U+10FFFF become U+FFFD.
void AppendRune(std::string& out, char32_t c);

bool IsName(std::string_view s);
bool InCharacterRange(char32_t c);

}  // namespace manage::xml
