// What every relay handler answers with, in one place: the error and plain replies, reading a JSON
// body (or answering 400), and turning a local service's RPCResp into the answer. The method is the
// router's to check: its table names it once per route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agentrpc/rpcresp.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "pyraerr/pyraerr.hpp"
#include "rest/handler.hpp"

namespace hubward::handlers {

// The REST error body of err as plain text, with the status the handler chose.
void SendError(rest::Response& res, int status, const pyraerr::Error& err);
void SendError(rest::Response& res, int status, const pyraerr::ErrorCodeT& code, std::string message,
               std::vector<base::Error> causes = {});
// The same headers as an error reply, with a bare text as the body.
void SendPlain(rest::Response& res, int status, std::string_view text);

// How a handler answers a body it cannot read.
struct BadBody {
  const pyraerr::ErrorCodeT& code;
  std::string_view message;  // a "%v" in it is filled with the decoder's error
  bool log = false;          // the message is also logged at error level
  bool cause = false;        // the decoder's error is the error's one cause
};

pyraerr::Error AnswerBadBody(rest::Response& res, const base::Error& decode_err, const BadBody& bad);

// Reads the body as one JSON value into out. On failure answers 400 as `bad` says and returns the
// error it answered with; null when out was filled.
template <class T>
pyraerr::Error DecodeOr400(const rest::Request& req, rest::Response& res, T& out, const BadBody& bad) {
  if (base::Error err = base::JsonDecode(req.body, out)) return AnswerBadBody(res, err, bad);
  return nullptr;
}

// The status a local service chose, if the answer can carry it: a final HTTP status (200 to 999).
// Anything else (an informational code, a negative or four-digit number) becomes 502 Bad Gateway
// and is logged, so a confused service cannot make hubward send a malformed answer.
int ServiceStatus(base::GoInt code);

// The service's own failure as an error: its code, its message, and its underlying error (if any)
// as the one cause.
pyraerr::Error ServiceError(const agentrpc::RPCResp& r);

// Answers with the given status and body (the server drops the body of a 204 or 304).
void SendBody(rest::Response& res, int status, std::string body);

// What a successful call (Err not set) is answered with.
enum class Success {
  kBody200,              // 200, JsonBytes unchanged as the body
  kBodyServiceStatus,    // HttpRespCode, JsonBytes unchanged as the body
  kEmptyServiceStatus,   // HttpRespCode, no body
  kEmpty200,             // 200, no body
};

// Answers from a service's reply: with Err set, the service's error with its status HttpRespCode;
// otherwise as `ok` says.
void AnswerFromRPCResp(rest::Response& res, const agentrpc::RPCResp& r, Success ok);

}  // namespace hubward::handlers
