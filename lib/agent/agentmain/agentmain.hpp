// The life both agents share, in its fixed order: the log opened (with the level's ZooKeeper source),
// the service manager told the program is up, the outbound client set up, the agent's own start-up
// (finding OSTRA, its configuration, whatever it needs before serving), its metrics, serving, the wait
// for SIGINT or SIGTERM on the runtime, the stop announced, the stop in order, and the end through
// runtime::Exit. Each agent adds its own steps.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agentlog/agentlog.hpp"
#include "agentmain/agent_core.hpp"
#include "agentmain/settings.hpp"
#include "base/error.hpp"
#include "ostraclient/ostraclient.hpp"
#include "runtime/runtime.hpp"

namespace agentmain {

// What tells one agent from the other in the shared steps.
struct Program {
  const char* log_path;
  std::string log_level;           // the logger's starting level
  ostraclient::Program client;
  std::string start_line;          // logged at info once the log is open; empty: none
  std::string stop_line;           // logged at info once a stop signal has arrived
};

// The agent's own steps, each run on main in this order.
struct Steps {
  // The outbound client could not be set up: logs it and returns the status the process ends with at
  // once, nothing of the stop sequence run.
  std::function<int(const base::Error&)> client_failed;
  // Everything between the client and serving. A status ends the process at once.
  std::function<std::optional<int>()> start;
  std::function<void()> metrics;
  // Starts serving and returns: the signal wait follows.
  std::function<void()> serve;
  // After the log is closed, before the runtime stops: the agent's servers shut down.
  std::function<void()> stop;
};

// The process from the runtime's start to its end; never returns.
// `agent`: the agent's state, whose outbound client is set up here.
[[noreturn]] void Run(AgentCore& agent, const Settings& settings, const Program& program, const Steps& steps);

}  // namespace agentmain
