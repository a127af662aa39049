// The front agent's process: its steps within the agents' shared life.
#pragma once

#include "agentmain/settings.hpp"

namespace hubward {

inline constexpr const char* kLogFilePath = "/var/opt/vorlin/log/hubward/hubward.log";
inline constexpr int kClientExitStatus = 255;  // the outbound client cannot be set up

// The whole life of the process; ends it.
[[noreturn]] void Run(const agentmain::Settings& settings);

}  // namespace hubward
