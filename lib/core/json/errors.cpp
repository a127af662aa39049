/*
 * Pairs each JSON error text with the type name it reports, through NewTypedError, for both the
 * reading and the writing side.
 */
#include "json/errors.hpp"

#include <string_view>

#include "base/error.hpp"
#include "json/encode.hpp"

namespace base::json_detail {

// Go's texts with Go's dynamic type names, which the peers print with %T.
Error EofError() { return NewTypedError("EOF", "*errors.errorString"); }
// JsonCheckDocument compares this text and that of EofError literally to reword them, so a change
// to either must be made there too.
Error UnexpectedEofError() { return NewTypedError("unexpected EOF", "*errors.errorString"); }
Error SyntaxError(std::string text) { return NewTypedError(std::move(text), "*json.SyntaxError"); }
Error UnmarshalTypeError(std::string text) { return NewTypedError(std::move(text), "*json.UnmarshalTypeError"); }
Error Base64Error(std::size_t offset) {
  return NewTypedError("illegal base64 data at input byte " + std::to_string(offset), "base64.CorruptInputError");
}
Error UnsupportedValueError(const std::string& value) {
  return NewTypedError("json: unsupported value: " + value, "*json.UnsupportedValueError");
}

}  // namespace base::json_detail
