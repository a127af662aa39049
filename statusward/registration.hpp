// Where the health agent registers with OSTRA's dashboard: at start-up, and again when a pushed
// configuration moves the agent port.
#pragma once

#include <string>

#include "state.hpp"

namespace statusward {

// One registration pass with `port`, starting the retry task when it fails. Not written yet: until
// the dashboard registration exists this registers nothing.
void RegisterWithDashboard(AgentState& state, const std::string& port);

}  // namespace statusward
