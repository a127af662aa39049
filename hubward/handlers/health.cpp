// statusward's health report, the telemetry agent's query and opt-in, and the recall service's
// queue lengths.
#include "relay/clients.hpp"
#include "base/peer_text.hpp"
#include "clog/clog.hpp"
#include "handlers/handlers.hpp"
#include "handlers/records.hpp"
#include "handlers/relay_route.hpp"
#include "handlers/reply.hpp"

namespace hubward::handlers {
namespace {

using agentrpc::RPCResp;

// Covers a telemetry agent that replied but reported a failure; a call that got no reply is logged
// by SendTelemetryUnreachable instead.
void LogTelemetryFailure(const RPCResp& r) {
  if (r.Err) clog::Errorf("Error in processing the request from telemetry agent, errMsg: %s", r.HttpErrorMessage);
}

// The telemetry agent could not be reached (or its call failed): a 400, as OSTRA expects.
void SendTelemetryUnreachable(rest::Response& res, std::string_view message, const base::Error& err) {
  // The message goes in as an argument, not as the format, so a percent sign in it would be
  // printed as it is.
  clog::Errorf("%s", message);
  SendError(res, 400, pyraerr::ErrContactingTelemetryAgent, std::string(message), {err});
}

// Unlike the telemetry routes, which answer 400 in this case, an unreachable statusward gives a
// 503.
void SendStatuswardUnreachable(rest::Response& res, const base::Error& err) {
  SendError(res, 503, pyraerr::ErrContactingAgentFailed, "Error while contacting statusward via Rpc call ", {err});
}

// The health route has the common relay shape, so this row holds its differences and Serve does
// the work.
constexpr RelayRoute<agentrpc::GetHealthReq> kGetHealth{
    .bad = {.code = pyraerr::ErrAgentFailedRequest, .message = "Could not unmarshal get health request from OSTRA %v",
            .log = true, .cause = true},
    .call = &agentrpc::LocalServices::GetHealthHandlerRPC, .ok = Success::kBody200, .unreachable = SendStatuswardUnreachable,
    .failure_log = "Error in processing the request from statusward"};

}  // namespace

// Not a coroutine: it hands back the awaitable from Serve, so req and res must stay alive until
// that has finished.
awaitable<void> GetHealthHandler(LocalServices services, const rest::Request& req, rest::Response& res) {
  return Serve(kGetHealth, services, req, res);
}

awaitable<void> GetTelemetryHandler(LocalServices services, const rest::Request&, rest::Response& res) {
  // The body is not read: the telemetry agent is always asked for run 0.
  base::Result<RPCResp> r = co_await services.GetTelemetryHandlerRPC({0});
  // Two failures are kept apart: no reply at all ends here, while a reply carrying Err goes on to
  // AnswerFromRPCResp below.
  if (!r.ok()) co_return SendTelemetryUnreachable(res, "Not able to connect telemetry agent over IPC", r.error());
  LogTelemetryFailure(*r);
  // The bytes are viewed in place as text, without a copy, and capped so that a large report does
  // not flood the log.
  if (!r->Err && !r->JsonBytes.empty())
    clog::Debugf("Final json: %s",
                 base::CapForLog(std::string_view(reinterpret_cast<const char*>(r->JsonBytes.data()), r->JsonBytes.size())));
  // A reply without JSON selects the bodiless answer with the service's own status; one with JSON
  // selects the 200 with a body.
  AnswerFromRPCResp(res, *r, r->JsonBytes.empty() ? Success::kEmptyServiceStatus : Success::kBody200);
}

awaitable<void> TelemetryOptInHandler(LocalServices services, const rest::Request& req, rest::Response& res) {
  agentrpc::OptInReq in;
  // A decoding error means the 400 is already in res, so the branch only logs and leaves.
  if (pyraerr::Error err = DecodeOr400(req, res, in,
                                       {.code = pyraerr::ErrTelAgentIncorrectJobData,
                                        .message = "Could not get OptIn info from the optIn operation request",
                                        .log = true, .cause = true})) {
    clog::Errorf("pyraErr : %+v, %+v", base::Error(err), pyraerr::ConvertToRestApiResponseFormat(err));
    co_return;
  }
  // Must stay ahead of the call below, which moves the request away.
  clog::Debugf("Received Telemetry OptIn request %v", in);
  // Any text, the empty one included, goes through: the telemetry agent alone judges it.
  base::Result<RPCResp> r = co_await services.TelemetryOptInHandlerRPC(std::move(in));
  if (!r.ok()) co_return SendTelemetryUnreachable(res, "Not able to connect to telemetry agent over IPC", r.error());
  LogTelemetryFailure(*r);
  AnswerFromRPCResp(res, *r, Success::kEmptyServiceStatus);
}

// Neither reads the request nor relays an RPCResp: the three counts come back as a typed reply and
// are encoded here.
awaitable<void> GetPendingTaskCountHandler(LocalServices services, const rest::Request&, rest::Response& res) {
  clog::Infof("Recieved q status request. Starting rcp client");
  base::Result<agentrpc::GetPendingTaskResp> r = co_await services.GetRecallPendingTaskCount();
  if (!r.ok())
    co_return SendError(res, 400, pyraerr::ErrInternalError, "Error while getting q status via rpc client ",
                        {r.error()});
  // The braces fill RespPendingTask by position, so this order must match the order of its fields;
  // all three are integers, and a swap would compile unnoticed.
  base::Result<std::string> json =
      base::JsonMarshal(RespPendingTask{r->RecallPending, r->RecallPriorityPending, r->OtherPending});
  // The counts did arrive but could not be encoded, hence a 500 with an empty body.
  if (!json.ok()) co_return SendBody(res, 500, {});
  SendBody(res, 200, std::move(*json));
}

}  // namespace hubward::handlers
