// What an agent takes from its environment, read once by its main and handed down from there. Only
// the runtime still reads two variables where it uses them: PATH, when it looks up a program to run
// (as execvp does, from the environment its children also get), and NOTIFY_SOCKET.
#pragma once

#include <string>

namespace agentmain {

struct Settings {
  std::string log_level;      // LOGLEVEL: the operator's level, over the configuration's; empty: none
  std::string zk_uri;         // ZK_URI: the ensemble keeping the level of a line logged before the logger
  std::string ostra_nohttps;  // OSTRA_NOHTTPS: "true" makes the directory's and the token's requests plain HTTP
  std::string metrics;        // VORLIN_METRICS: the metrics switch, as set
};

// The process's environment now. An unset variable reads as empty.
Settings FromEnvironment();

}  // namespace agentmain
