// The health agent's process: its steps within the agents' shared life.
#pragma once

#include <memory>

#include "agentmain/find_ostra.hpp"
#include "agentmain/settings.hpp"
#include "discovery/discovery.hpp"
#include "runtime/runtime.hpp"

namespace statusward {

inline constexpr const char* kLogFilePath = "/var/opt/vorlin/log/statusward/statusward.log";
inline constexpr int kExitNoOstra = 32;

// The search for OSTRA with statusward's lines: the record found, or null after the second failure
// and its wait (the process then ends with 32). Blocking.
std::shared_ptr<discovery::OstraInfo> FindOstra(runtime::Runtime& rt, const agentmain::DiscoveryAttempt& attempt);

// The whole life of the process; ends it.
[[noreturn]] void Run(const agentmain::Settings& settings);

}  // namespace statusward
