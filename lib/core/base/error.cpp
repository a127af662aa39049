/*
 * Builds the two basic errors behind the shared Error handle: one keeps the default type name, the
 * other reports a name given by the caller.
 */
#include "base/error.hpp"

namespace base {
namespace {
class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

class TypedError final : public ErrorBase {
 public:
  TypedError(std::string text, std::string_view type) : text_(std::move(text)), type_(type) {}
  std::string Error() const override { return text_; }
  std::string_view TypeName() const override { return type_; }

 private:
  std::string text_;
  // A view, not a copy: TypeName hands it out for as long as the error lives.
  std::string_view type_;
};
}  // namespace

Error NewError(std::string text) { return std::make_shared<TextError>(std::move(text)); }

Error NewTypedError(std::string text, std::string_view type_name) {
  return std::make_shared<TypedError>(std::move(text), type_name);
}

}  // namespace base
