/*
 * Answers one health query in a fixed order: list the directory, run the probes, then write the
 * merged report as JSON. A stage with nothing to hand on ends the query through Failure, so a
 * reply carries either the error fields or the JSON bytes.
 */
#include "health/get_health.hpp"

#include <vector>

#include "gofmt/gofmt.hpp"
#include "base/peer_text.hpp"
#include "clog/clog.hpp"
#include "pyraerr/codes.hpp"

namespace health {
namespace {

agentrpc::RPCResp Failure(const std::string& code, const std::string& message) {
  agentrpc::RPCResp reply;
  reply.Err = true;
  reply.HttpErrorCode = code;
  reply.HttpErrorMessage = message;
  reply.HttpRespCode = 500;
  return reply;
}

}  // namespace

// `settings` comes by value and so lives in the coroutine frame across the wait; `processes` is a
// reference and must outlive the query.
boost::asio::awaitable<agentrpc::RPCResp> GetHealth(runtime::ProcessRunner& processes, const agentrpc::GetHealthReq& /*req*/,
                                                    ProbeSettings settings) {
  RunHealthResp merged;
  std::vector<std::string> paths;
  if (ReadDir(settings.dir, paths)) {
    clog::Errorf("Error while reading the direcotry");
    co_return Failure(pyraerr::ErrInternalError, "Error while reading the direcotry");
  }
  co_await ExecuteHealthExec(processes, merged, paths, settings.deadline, settings.observer);
  // Still empty when the directory listed nothing, when no probe's report was accepted, or when
  // the accepted ones carry only words of rank 0; in that last case their reports are dropped with
  // the failure.
  if (merged.Health.empty()) {
    clog::Errorf("Error wile exectuting the scripts");
    co_return Failure(pyraerr::ErrDashAgentFailedToFetchHealth, "Error wile exectuting the scripts");
  }
  base::Result<std::string> json = WriteHealthReport(merged);
  if (!json.ok()) {
    clog::Errorf("Error while doing Marshalling operations,  healthResp: %s, err: %v",
                 base::CapForLog(base::Sprintf("%v", merged)), json.error());
    co_return Failure(pyraerr::ErrMarshallingFailed, "Error while doing Marshal operations");
  }
  // The answer carries every report whole; the log line only its start.
  clog::Debug("Final json: ", base::CapForLog(json.value()));
  agentrpc::RPCResp reply;
  reply.HttpRespCode = 200;
  reply.JsonBytes.assign(json.value().begin(), json.value().end());
  co_return reply;
}

}  // namespace health
