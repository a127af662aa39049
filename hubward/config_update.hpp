// A configuration record once hubward holds it (fetched at start-up or pushed by OSTRA): passed on to
// the local services that take the same configuration, saved as the local copy, applied, and, when a
// pushed record moves the agent port, followed by a restart on the new port.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agentrpc/agent_config.hpp"
#include "base/error.hpp"
#include "config_copy.hpp"
#include "rest/handler.hpp"
#include "restart.hpp"
#include "runtime/runtime.hpp"
#include "state.hpp"

namespace hubward {

// What the configuration paths reach outside the process. Tests replace them; programs keep the
// defaults.
struct ConfigDeps {
  std::string copy_path = std::string(kConfigCopyPath);
  // The fan-out to the migration agent, statusward and the telemetry agent; empty:
  // agentrpc::UpdateAgentConfigRPC.
  std::function<boost::asio::awaitable<void>(agentrpc::AgtOstraInfo)> fanout;
  RestartDeps restart;
};

// Start-up: the services are told, and the copy rewritten, only when the record differs from the
// copy (a missing or unreadable copy differs from everything). Returns the copy's write error, which
// is also logged. Blocks: runs on the start-up thread, never on the loop.
base::Error CheckAndUpdateTheClients(runtime::Runtime& rt, const agentrpc::AgtOstraInfo& record,
                                     const ConfigDeps& deps = {});

// The handler of POST "/api/v1/updateagentconfig": 400 for a body that is not the record; otherwise
// the fan-out (whatever its outcome), the port check with its restart, the record applied and made
// current, the copy rewritten, and 200 with an empty body.
boost::asio::awaitable<void> UpdateAgentConfig(AgentState& state, const rest::Request& req, rest::Response& res,
                                               ConfigDeps deps = {});

}  // namespace hubward
