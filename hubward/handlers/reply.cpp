/*
 * Turns the outcome of a relayed request into an HTTP reply. Failures become an error value and
 * leave through SendError, while successes leave through SendBody, and AnswerFromRPCResp picks
 * between the two by the service's Err flag. A status that a service chose passes through
 * ServiceStatus before it reaches the reply. Nothing is kept between calls, as all output goes
 * into the response passed in.
 */
#include "handlers/reply.hpp"

#include "gofmt/gofmt.hpp"
#include "clog/clog.hpp"

namespace hubward::handlers {

void SendError(rest::Response& res, int status, const pyraerr::Error& err) {
  rest::HttpError(res, pyraerr::ConvertToRestApiResponseFormat(err), status);
}

void SendError(rest::Response& res, int status, const pyraerr::ErrorCodeT& code, std::string message,
               std::vector<base::Error> causes) {
  SendError(res, status, pyraerr::New(code, std::move(message), std::move(causes)));
}

void SendPlain(rest::Response& res, int status, std::string_view text) { rest::HttpError(res, text, status); }

pyraerr::Error AnswerBadBody(rest::Response& res, const base::Error& decode_err, const BadBody& bad) {
  // A message without "%v" is copied as it is and never reaches Sprintf, so the decoder's error
  // then shows up only as a cause, if `cause` is set.
  std::string message = bad.message.find("%v") != std::string_view::npos ? base::Sprintf(bad.message, decode_err)
                                                                          : std::string(bad.message);
  if (bad.log) clog::Errorf("%s", message);
  std::vector<base::Error> causes;
  if (bad.cause) causes.push_back(decode_err);
  // This moves the message away, so the log line has to come before it.
  pyraerr::Error err = pyraerr::New(bad.code, std::move(message), std::move(causes));
  SendError(res, 400, err);
  return err;
}

int ServiceStatus(base::GoInt code) {
  // The range is tested before the cast, so a wide value is not cut down to one that looks valid.
  // 200 and 999 pass; 199 and 1000 become 502.
  if (code >= 200 && code <= 999) return static_cast<int>(code);
  clog::Errorf("Local service answered with the invalid HTTP status %d; answering 502", code);
  return 502;
}

pyraerr::Error ServiceError(const agentrpc::RPCResp& r) {
  std::vector<base::Error> causes;
  if (r.HttpOrigErr) causes.push_back(r.HttpOrigErr);
  return pyraerr::New(r.HttpErrorCode, r.HttpErrorMessage, std::move(causes));
}

void SendBody(rest::Response& res, int status, std::string body) {
  res.status = status;
  res.body = std::move(body);
}

void AnswerFromRPCResp(rest::Response& res, const agentrpc::RPCResp& r, Success ok) {
  // A failed reply ends here and its JsonBytes are not looked at, whatever `ok` says.
  if (r.Err) {
    SendError(res, ServiceStatus(r.HttpRespCode), ServiceError(r));
    return;
  }
  std::string json(r.JsonBytes.begin(), r.JsonBytes.end());
  switch (ok) {
    case Success::kBody200: return SendBody(res, 200, std::move(json));
    case Success::kBodyServiceStatus: return SendBody(res, ServiceStatus(r.HttpRespCode), std::move(json));
    case Success::kEmptyServiceStatus: return SendBody(res, ServiceStatus(r.HttpRespCode), {});
    case Success::kEmpty200: return SendBody(res, 200, {});
  }
}

}  // namespace hubward::handlers
