#include "json/errors.hpp"

#include <memory>
#include <string_view>

#include "json/encode.hpp"

namespace base::json_detail {
namespace {

class JsonError final : public ErrorBase {
 public:
  JsonError(std::string text, std::string_view type) : text_(std::move(text)), type_(type) {}
  std::string Error() const override { return text_; }
  std::string_view TypeName() const override { return type_; }

 private:
  std::string text_;
  std::string_view type_;
};

base::Error Make(std::string text, std::string_view type) {
  return std::make_shared<JsonError>(std::move(text), type);
}

}  // namespace

Error EofError() { return Make("EOF", "*errors.errorString"); }
Error UnexpectedEofError() { return Make("unexpected EOF", "*errors.errorString"); }
Error SyntaxError(std::string text) { return Make(std::move(text), "*json.SyntaxError"); }
Error UnmarshalTypeError(std::string text) { return Make(std::move(text), "*json.UnmarshalTypeError"); }
Error Base64Error(std::size_t offset) {
  return Make("illegal base64 data at input byte " + std::to_string(offset), "base64.CorruptInputError");
}
Error UnsupportedValueError(const std::string& value) {
  return Make("json: unsupported value: " + value, "*json.UnsupportedValueError");
}

}  // namespace base::json_detail
