// Where the health agent registers with OSTRA's dashboard: at start-up, and again when a pushed
// configuration moves the agent port.
#pragma once

#include <string>

#include "acfg/acfg.hpp"
#include "discovery/discovery.hpp"
#include "state.hpp"

namespace statusward {

// One registration pass with `port` (this server's distinguished name from `ostra`, OSTRA reached
// through `client`), starting the retry task when it fails; both stop once `superseded` says so.
// Blocking: a pass can take minutes. `ostra` lives as long as the process.
void RegisterWithDashboard(AgentState& state, const discovery::OstraInfo& ostra, const acfg::HttpDo& client,
                           const std::string& port, const Superseded& superseded);

}  // namespace statusward
