// The error values of JSON reading and writing, with the peer's texts and type names (for %T).
#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace base::json_detail {

Error EofError();                            // "EOF": nothing but white space
Error UnexpectedEofError();                  // "unexpected EOF": the value is cut short
Error SyntaxError(std::string text);         // "invalid character ..."
Error UnmarshalTypeError(std::string text);  // "json: cannot unmarshal ..."
Error Base64Error(std::size_t offset);       // "illegal base64 data at input byte N"

}  // namespace base::json_detail
