// Error values of both agents: a catalogue code, a message saying what failed on this path, and the
// lower-level errors that caused it. An Error is also a base::Error whose text is "code: message[, causes]".
// The catalogue turns a code into the user-facing message of the REST error body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "gofmt/gofmt.hpp"
#include "base/record.hpp"
#include "pyraerr/codes.hpp"

namespace pyraerr {

// The HTTP status that belongs to a code (500 for every code without a status of its own, unknown
// codes included).
int GetHTTPError(const ErrorCodeT& code);

struct CatalogueRow {
  std::string_view code;
  std::string_view message;
};
// The 105 rows in their fixed order; read-only.
const std::vector<CatalogueRow>& ErrorCatalogue();
// The catalogue message of a code; nothing when the code has no row.
std::optional<std::string_view> CatalogueMessage(std::string_view code);

inline constexpr std::string_view kUnknownErrorMessage = "Unknown internal error occurred";

// The error part of a REST reply.
struct RestErrorT {
  std::string Code;
  std::string Message;
  std::string Detail;
};

// The REST error body the front agent sends.
struct ErrResponse {
  RestErrorT Err;
};

class ErrorT;
using Error = base::ErrorPtr<ErrorT>;

class ErrorT final : public base::ErrorBase {
 public:
  ErrorT(ErrorCodeT code, std::string message, std::vector<base::Error> orig_errs)
      : code_(std::move(code)), message_(std::move(message)), orig_errs_(std::move(orig_errs)) {}

  // A new error with the same code and causes, and the message "<formatted> <-> <old message>".
  template <class... A>
  pyraerr::Error AppendMessage(std::string_view format, const A&... args) const {
    return WithMessage(base::Sprintf(format, args...) + " <-> " + message_);
  }
  const ErrorCodeT& Code() const { return code_; }
  std::string Error() const override { return String(); }
  const std::string& Message() const { return message_; }
  void PopulateRestError(RestErrorT& rest) const;
  std::string String() const;

  const std::vector<base::Error>& OrigErrs() const { return orig_errs_; }
  std::string_view TypeName() const override { return "*pyraerr.ErrorT"; }

 private:
  pyraerr::Error WithMessage(std::string message) const;
  std::string JoinedCauses() const;  // the causes' texts, back to back

  ErrorCodeT code_;
  std::string message_;
  std::vector<base::Error> orig_errs_;
};

Error New(ErrorCodeT code, std::string message, std::vector<base::Error> causes = {});

// {"error":{"code":...,"message":...,"detail":...}}; "" if the encoding fails.
std::string ConvertToRestApiResponseFormat(const Error& err);
// The body of an error reply: the REST error body and one line feed.
std::string ErrorReplyBody(const Error& err);

}  // namespace pyraerr

template <>
struct base::RecordInfo<pyraerr::RestErrorT> {
  static constexpr std::string_view name = "RestErrorT";
  static constexpr std::string_view go_type = "pyraerr.RestErrorT";
  static constexpr auto fields = std::tuple{field("Code", "code", &pyraerr::RestErrorT::Code),
                                            field("Message", "message", &pyraerr::RestErrorT::Message),
                                            field("Detail", "detail", &pyraerr::RestErrorT::Detail)};
};

template <>
struct base::RecordInfo<pyraerr::ErrResponse> {
  static constexpr std::string_view name = "ErrResponse";
  static constexpr std::string_view go_type = "rest.ErrResponse";
  static constexpr auto fields = std::tuple{field("Err", "error", &pyraerr::ErrResponse::Err)};
};
