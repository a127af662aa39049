// Character classes of XML names, and the character-range check the tokenizer applies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace manage::xml {

bool IsNameFirst(char32_t c);  // Letter, "_" or ":"
bool IsNameChar(char32_t c);   // the other characters a name may continue with

bool IsName(std::string_view s);
bool InCharacterRange(char32_t c);

}  // namespace manage::xml
