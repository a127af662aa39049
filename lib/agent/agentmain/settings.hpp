// What an agent takes from its environment, read once by its main and handed down from there; nothing
// below main reads the environment.
#pragma once

#include <string>

#include "runtime/runtime.hpp"

namespace agentmain {

struct Settings {
  std::string log_level;      // LOGLEVEL: the operator's level, over the configuration's; empty: none
  std::string zk_uri;         // ZK_URI: the ensemble keeping the level of a line logged before the logger
  std::string ostra_nohttps;  // OSTRA_NOHTTPS: "true" makes the directory's and the token's requests plain HTTP
  std::string metrics;        // VORLIN_METRICS: the metrics switch, as set
  std::string notify_socket;  // NOTIFY_SOCKET: the service manager's socket; empty: not run by one
  std::string program_path;   // PATH: where the programs the agent runs by name are found
};

// The process's environment now. An unset variable reads as empty.
Settings FromEnvironment();

// The agent's runtime as its settings ask for it.
runtime::Options RuntimeOptions(const Settings& settings);

}  // namespace agentmain
