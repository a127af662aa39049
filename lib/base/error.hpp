// Error values in the manner of the agents' peers: an error is anything with a text; "no error" is
// the null handle, so `if (err)` reads as "failed". Richer errors (the catalogue errors of pyraerr)
// derive from ErrorBase and travel through the same handle.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Error() const = 0;
  // The peer-language type name, for %T in messages.
  virtual std::string_view TypeName() const { return "*errors.errorString"; }
};

using Error = std::shared_ptr<const ErrorBase>;

// A plain error holding only its text.
Error NewError(std::string text);

// An error holding its text and the peer-language type it stands for (for %T), e.g. "*exec.ExitError".
// type_name must outlive the error (a literal).
Error NewTypedError(std::string text, std::string_view type_name);

}  // namespace base
