// The log start-up both agents share, in the order it must happen: the level's ZooKeeper source is
// set before anything logs (a line logged ahead of the logger's set-up takes its level from there),
// then the log file is opened for appending and the logger pointed at it.
#pragma once

#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"

namespace agentlog {

struct Settings {
  const char* path;       // the agent's log file
  std::string level;      // the logger's starting level ("Error", "Debug", ...)
  std::string zk_uri;     // the ZooKeeper ensemble of the level's source (the program's ZK_URI)
};

// The open log file, and the SIGHUP handling that reopens it.
struct Log {
  int fd = -1;
  std::optional<runtime::SignalHandler> reopen;
};

// The level's ZooKeeper session is made here and handed to the logger as its level watch, which
// keeps it. From the return on SIGHUP reopens the path under the same descriptor (after logrotate has
// moved the file away). A file that cannot be opened ends the process through base::StdFatal ("Error
// while initializing clog open <path>: <reason>").
Log Open(runtime::Runtime& rt, const Settings& settings);

// Closes the log file. Its descriptor number stays taken (by /dev/null) so that nothing opened later
// can inherit it and receive the log lines of tasks still running; a later SIGHUP does nothing.
void Close(Log& log);

}  // namespace agentlog
