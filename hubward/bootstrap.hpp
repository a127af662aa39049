// Start-up's configuration bootstrap: find OSTRA through the directory (agentmain::FindOstra), fetch this agent's configuration, hand it to the local services and settle the agent
// port; without OSTRA, the default port and a record holding nothing else.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "agentmain/find_ostra.hpp"
#include "agentrpc/agent_config.hpp"
#include "base/result.hpp"
#include "config_update.hpp"
#include "discovery/discovery.hpp"
#include "state.hpp"

namespace hubward {

// What the bootstrap reaches outside itself. Tests replace them; programs keep the defaults.
struct BootstrapDeps {
  // One discovery; empty: the directory at its fixed places.
  agentmain::DiscoveryAttempt discover;
  // The start-up fetch that applies the record and makes it current; empty: acfg::AgentCfgInit over
  // the outbound client. Empty result: the program is stopping.
  std::function<std::optional<agentrpc::AgtOstraInfo>(const discovery::OstraInfo&)> fetch;
  ConfigDeps config;
};

// The record the services get when OSTRA cannot be found: empty but for the default port.
agentrpc::AgtOstraInfo FallbackRecord();

// Runs on the start-up thread (it blocks, for minutes when OSTRA cannot be found) and sets the state's
// agentPort. The fetch asks OSTRA over `scheme` (discovery::SchemeFor). False when a wait or the fetch
// was cut short because the program is stopping.
bool Bootstrap(AgentState& state, std::string_view scheme, const BootstrapDeps& deps = {});

}  // namespace hubward
