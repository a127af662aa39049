// Opening the agent port in the host firewall (firewalld, through its command line tool) before the
// HTTPS server starts, so that OSTRA can reach it. The change goes into the permanent configuration
// of the default zone and is then loaded into the running firewall. Every message goes to standard
// error through the plain process logger, not to the agent's log file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "runtime/runtime.hpp"

namespace hubward {

inline constexpr std::string_view kFirewallCmd = "/usr/bin/firewall-cmd";
inline constexpr int kFirewallExitStatus = 255;

// What the firewall step reaches outside itself besides the tool, which runs through the runtime's
// process runner. Tests replace both; programs keep the defaults.
struct FirewallDeps {
  // One message of this step (the plain process logger adds the date and the final line feed).
  std::function<void(std::string_view)> log;  // empty: base::StdLog
  // Ends the process when an added port still does not show as open. An injected one that returns
  // makes the step return at once.
  std::function<void(int status)> end_process;  // empty: runtime::Exit
};

// Runs once at start-up with the settled agent port; returns nothing, the firewall being advisory,
// except that a port added but still reported closed ends the process with status 255. A port that is
// not a plain decimal TCP port leaves the firewall untouched (logged). Blocks: never on a loop thread.
void OpenAgentPortIfNeeded(runtime::Runtime& rt, const std::string& port, const FirewallDeps& deps = {});

// The steps, each one command. `port` must already have passed IsDecimalTcpPort.
base::Result<std::string> GetDefaultZone(runtime::Runtime& rt, const FirewallDeps& deps = {});
bool IsPortOpen(runtime::Runtime& rt, const std::string& port, const std::string& zone, const FirewallDeps& deps = {});
bool OpenPort(runtime::Runtime& rt, const std::string& port, const std::string& zone, const FirewallDeps& deps = {});
bool IsFirewallActive(runtime::Runtime& rt);
void ReloadFirewalld(runtime::Runtime& rt, const FirewallDeps& deps = {});

}  // namespace hubward
