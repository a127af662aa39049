// The health query as the health agent's RPC method answers it: list the probe directory, run every
// probe, answer the merged report, or one of three failure replies.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agentrpc/health_records.hpp"
#include "agentrpc/rpcresp.hpp"
#include "health/probe_dir.hpp"
#include "health/probe_runner.hpp"

namespace health {

struct ProbeSettings {
  std::string dir = kProbeDir;  // ends in "/"
  std::chrono::milliseconds deadline = kProbeDeadline;
  ProbeObserver* observer = nullptr;  // told of each probe run and query; outlives the queries
};

// Never fails at the call level: a failure travels in the reply (Err true, status 500) with
// "ErrInternalError" when the directory does not open, "ErrDashAgentFailedToFetchHealth" when no
// accepted report carries a ranked health word, "ErrMarshallingFailed" when the report does not
// write. Otherwise status 200 and the merged report's JSON. The request's RunID is not used. The
// probes run through `processes` (the agent's runtime's).
boost::asio::awaitable<agentrpc::RPCResp> GetHealth(runtime::ProcessRunner& processes, const agentrpc::GetHealthReq& req,
                                                    ProbeSettings settings = {});

}  // namespace health
