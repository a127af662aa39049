// The scanner's routes (start, stop, status), the cluster resources to scan, and liveness.
#include "relay/clients.hpp"
#include "clog/clog.hpp"
#include "handlers/handlers.hpp"
#include "handlers/records.hpp"
#include "handlers/reply.hpp"
#include "vfs/vfs.hpp"

namespace hubward::handlers {
namespace {

using pyraerr::ErrInternalError;

// Shared by start and stop. The text has no "%v", so the decoder's error travels as the cause, and
// as `log` stays false nothing is logged for a bad body.
constexpr BadBody kBadScanConfig{.code = ErrInternalError,
                                 .message = "Error in decoding scanner configuration information", .cause = true};

}  // namespace

awaitable<void> ScannerStartRunHandler(LocalServices services, const rest::Request& req, rest::Response& res) {
  agentrpc::ScanRunConfig config;
  if (DecodeOr400(req, res, config, kBadScanConfig)) co_return;
  // A scanner that cannot be dialled and one that fails the call both arrive here as an error, and
  // both are answered with 400.
  if (base::Error err = co_await services.TriggerStartScanner(std::move(config)))
    co_return SendError(res, 400, ErrInternalError, "Error while starting scanner from agent via Rpc call ", {err});
  SendBody(res, 200, {});
}

awaitable<void> ScannerStopRunHandler(LocalServices services, const rest::Request& req, rest::Response& res) {
  ScanStopConfig in;
  // A body that does not decode has been answered by now, so the scanner is not contacted.
  if (DecodeOr400(req, res, in, kBadScanConfig)) co_return;
  // An unreachable scanner is a 503; a scanner that refuses the stop has no such run (405).
  if (pyraerr::Error err = co_await services.TriggerStopScanner({in.ScannerRunId}))
    co_return SendError(res, err->Code() == pyraerr::ErrContactingAgentFailed ? 503 : 405, err);
  SendBody(res, 200, {});
}

awaitable<void> ScannerStatusHandler(LocalServices services, const rest::Request& req, rest::Response& res) {
  ReqScnrStatus in;
  if (DecodeOr400(req, res, in,
                  {.code = pyraerr::ErrUplAgentIncorrectJobData,
                   .message = "Could not get run id and instance from run status request"}))
    co_return;
  clog::Infof("Recieved scanner status request. Starting rcp client");
  // RunID is passed on and read again below, because the answer repeats it next to the status.
  base::Result<std::string> status = co_await services.GetScannerStatus({in.RunID});
  if (!status.ok())
    co_return SendError(res, 400, ErrInternalError, "Error while getting scanner status via rpc client ",
                        {status.error()});
  // An empty status is a successful reply, not an error: RunID 7 with the reply "" is answered as
  // run 7, "not running".
  RespnScnrStatus out{in.RunID, status->empty() ? "not running" : std::move(*status)};
  base::Result<std::string> json = base::JsonMarshal(out);
  if (!json.ok()) co_return SendBody(res, 500, {});
  SendBody(res, 200, std::move(*json));
}

awaitable<void> GetScannerResourcesCN(runtime::Runtime& rt, const rest::Request&, rest::Response& res) {
  // The list lives in this coroutine's frame, which stays suspended during the offloaded call, so
  // the lambda can fill it by reference.
  std::vector<vfs::ResourceData> list;
  // The listing talks to the cluster through its admin files, which can block for as long as the
  // cluster service takes.
  int rc = co_await rt.Offload([&list] { return vfs::GetResourcesToRegister(list, true); });
  // Only a negative result is a failure; zero and positive values go on to the encoding.
  if (rc < 0) co_return SendError(res, 500, pyraerr::ErrAgentFailedRequest, "Failed to get resource list");
  // No resources: the list encodes as null.
  base::Result<std::string> json = base::JsonMarshal(list);
  if (!json.ok())
    co_return SendError(res, 500, pyraerr::ErrMarshallingFailed, "Failed to marshall resource list", {json.error()});
  SendBody(res, 200, std::move(*json));
}

awaitable<void> IsAliveHandler(LocalServices services, const rest::Request&, rest::Response& res) {
  clog::Debugf("Inside IsAliveHandler");
  // IsAliveRPC returns an error, not a yes, so a non-null result means 500 and null means 200. An
  // unreachable scanner gives 500, while an unreachable migration service is just logged there and
  // still gives 200.
  SendBody(res, co_await services.IsAliveRPC() ? 500 : 200, {});
}

}  // namespace hubward::handlers
