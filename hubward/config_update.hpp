// A configuration record once hubward holds it (fetched at start-up or pushed by OSTRA): passed on to
// the local services that take the same configuration, saved as the local copy, applied, and, when a
// pushed record moves the agent port, followed by a restart on the new port.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agentrpc/agent_config.hpp"
#include "relay/clients.hpp"
#include "base/error.hpp"
#include "config_copy.hpp"
#include "rest/handler.hpp"
#include "runtime/runtime.hpp"
#include "state.hpp"

namespace hubward {

// What the configuration paths reach outside the process. Tests replace them; programs keep the
// defaults. (The restart runs the service manager through the runtime's process runner.)
struct ConfigDeps {
  std::string copy_path = std::string(kConfigCopyPath);
  // The fan-out to the migration agent, statusward and the telemetry agent; empty:
  // agentrpc::LocalServices::UpdateAgentConfigRPC with `handoff_bound` per service.
  std::function<boost::asio::awaitable<void>(agentrpc::AgtOstraInfo)> fanout;
  std::chrono::milliseconds handoff_bound = agentrpc::kConfigHandOffBound;
};

// Start-up: the services are told, and the copy rewritten, only when the record differs from the
// copy (a missing or unreadable copy differs from everything). Returns the copy's write error, which
// is also logged. Blocks: runs on the start-up thread, never on the loop.
base::Error CheckAndUpdateTheClients(AgentState& state, const agentrpc::AgtOstraInfo& record,
                                     const ConfigDeps& deps = {});

// The handler of POST "/api/v1/updateagentconfig": 400 for a body that is not the record or names no
// usable port, 413 for a record too large to keep; otherwise the update is queued behind any earlier
// one and run to its end whatever becomes of the request: the fan-out (whatever its outcome), the port
// check with its restart (one pending restart at most; an empty port counts as the default), the
// record applied and made current, the copy rewritten. Then 200 with an empty body.
boost::asio::awaitable<void> UpdateAgentConfig(AgentState& state, const rest::Request& req, rest::Response& res,
                                               ConfigDeps deps = {});

}  // namespace hubward
