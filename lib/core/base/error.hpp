// Error values in the manner of the agents' peers: an error is anything with a text; "no error" is
// the null handle, so `if (err)` reads as "failed". Richer errors (the catalogue errors of pyraerr)
// derive from ErrorBase and travel through the same handle.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Error() const = 0;
  // The peer-language type name, for %T in messages.
  virtual std::string_view TypeName() const { return "*errors.errorString"; }
};

// A failure that is dropped unread is a bug far more often than a choice, so error handles are
// [[nodiscard]]: a caller that really means to ignore one says so with (void) and a reason.
// Otherwise a handle is a shared_ptr in every respect (tests, casts, comparisons with nullptr).
template <class E>
class [[nodiscard]] ErrorPtr : public std::shared_ptr<const E> {
 public:
  using std::shared_ptr<const E>::shared_ptr;
  ErrorPtr() noexcept = default;
  // The inherited converting constructors do not cover the base type itself.
  ErrorPtr(std::shared_ptr<const E> p) noexcept  // NOLINT: implicit by design
      : std::shared_ptr<const E>(std::move(p)) {}
};

using Error = ErrorPtr<ErrorBase>;

// Any shared_ptr-like handle to an error (base::Error, pyraerr::Error, a plain shared_ptr).
template <class T>
concept ErrorHandle = requires { typename T::element_type; } &&
                      std::is_base_of_v<ErrorBase, typename T::element_type> &&
                      std::is_base_of_v<std::shared_ptr<typename T::element_type>, T>;

// A plain error holding only its text.
Error NewError(std::string text);

// An error holding its text and the peer-language type it stands for (for %T), e.g. "*exec.ExitError".
// type_name must outlive the error (a literal).
Error NewTypedError(std::string text, std::string_view type_name);

}  // namespace base
