/*
 * Turns a plain text into a shared, immutable error object whose type name stays the base class
 * default.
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
}  // namespace

Error NewError(std::string text) { return std::make_shared<TextError>(std::move(text)); }

}  // namespace base
