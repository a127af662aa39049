// The agent port arrives as text from OSTRA and is handed on to the firewall tool, the listener and
// the dashboard's record of this server: only a plain decimal TCP port may get that far.
#pragma once

#include <string>
#include <string_view>

namespace acfg {

// The port hubward listens on when the configuration names none.
inline constexpr std::string_view kDefaultAgentPort = "8000";

// True for digits only (no sign, no blanks) whose value is 1 to 65535.
bool IsDecimalTcpPort(std::string_view port);

// The port an agent port text means: an empty one is the default, for the listener, the firewall,
// the decision to restart and the dashboard's record alike.
inline std::string EffectivePort(std::string_view port) { return std::string(port.empty() ? kDefaultAgentPort : port); }

}  // namespace acfg
