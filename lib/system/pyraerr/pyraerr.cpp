// Operations of the catalogue errors and the REST error body.
#include "pyraerr/pyraerr.hpp"

#include "json/json.hpp"

namespace pyraerr {

// Searches a small fixed table by exact, case-sensitive match; a new code answers 500 until it
// gets a row here.
int GetHTTPError(const ErrorCodeT& code) {
  struct Status {
    std::string_view code;
    int status;
  };
  static constexpr Status kStatuses[] = {
      {"ErrInputError", 400},        {"ErrInvalidInput", 400},        {"ErrInvalidInputFormat", 400},
      {"ErrInvalidRoleType", 400},   {"ErrMarshallingFailed", 400},   {"ErrUnmarshallingFailed", 400},
      {"ErrAccessDenied", 401},      {"ErrTokenInvalidOrExpired", 401}, {"ErrInvalidDN", 403},
      {"ErrInvalidUser", 403},       {"ErrDBAccessFailed", 429},      {"ErrDBUpdateFailed", 429},
      {"ErrS3ConnectionFailed", 429}, {"ErrObjectCorrupted", 503},
  };
  for (const auto& s : kStatuses)
    if (s.code == code) return s.status;
  return 500;
}

// Null causes are skipped and no separator is added, so causes "a" and "b" give "ab".
std::string ErrorT::JoinedCauses() const {
  std::string causes;
  for (const auto& e : orig_errs_)
    if (e) causes += e->Error();
  return causes;
}

// Code "ErrInvalidDN", message "bad name" and cause "EOF" give "ErrInvalidDN: bad name, EOF";
// without cause text the comma goes too.
std::string ErrorT::String() const {
  std::string causes = JoinedCauses();
  if (causes.empty()) return base::Sprintf("%s: %s", code_, message_);
  return base::Sprintf("%s: %s, %s", code_, message_, causes);
}

// The error's own message goes into Detail, since Message is kept for the catalogue's wording. A
// code with no row keeps its Code but gets the unknown-error message.
void ErrorT::PopulateRestError(RestErrorT& rest) const {
  rest.Code = code_;
  rest.Message = std::string(CatalogueMessage(code_).value_or(kUnknownErrorMessage));
  std::string causes = JoinedCauses();
  rest.Detail = causes.empty() ? message_ : base::Sprintf("%s, %s", message_, causes);
}

// Errors are shared as const, so a changed message means a new object; other holders of this one
// see no difference.
Error ErrorT::WithMessage(std::string message) const {
  return std::make_shared<const ErrorT>(code_, std::move(message), orig_errs_);
}

Error New(ErrorCodeT code, std::string message, std::vector<base::Error> causes) {
  return std::make_shared<const ErrorT>(std::move(code), std::move(message), std::move(causes));
}

// For a null error, Code and Detail stay empty and only Message is filled.
std::string ConvertToRestApiResponseFormat(const Error& err) {
  ErrResponse resp;
  if (err) err->PopulateRestError(resp.Err);
  else resp.Err.Message = kUnknownErrorMessage;  // no error at all still yields a well-formed body
  return base::JsonEncode(resp);
}

std::string ErrorReplyBody(const Error& err) { return ConvertToRestApiResponseFormat(err) + "\n"; }

}  // namespace pyraerr
