// The log level kept in ZooKeeper: the process's one session to the ensemble named by "ZK_URI", over
// TLS, the agents' node tree under /tandrel (created when missing, with a digest ACL for the agents'
// user), and a watch on the log-level node whose every later value is handed over one at a time.
//
// Wiring in a program, before anything logs:
//   czk::Configure({.runtime = &rt});
//   clog::SetLevelWatchSource(czk::ClogLevelWatch());
//
// The digest credentials come from a root-only file (kCredentialsFile, one line "user:password",
// mode 0600 or stricter); they are never logged nor put into an error text.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "clog/clog.hpp"

namespace runtime {
class Runtime;
}

namespace czk {

inline constexpr const char* kCredentialsFile = "/etc/opt/vorlin/zookeeper/digest.cred";
inline constexpr const char* kLogLevelNode = "/tandrel/ostra/config/loglevel";

struct Settings {
  runtime::Runtime* runtime = nullptr;  // where the session lives; required
  std::string credentials_file = kCredentialsFile;
  // The absolute certificate directory, tried when the relative "certs/..." file does not exist.
  std::string ostra_dir = "/etc/opt/vorlin/ostra/";
};

// Sets where the package finds its runtime and files; call before InitCZK.
void Configure(Settings settings);

// Makes the connection and the node tree (a no-op once connected). Blocks the calling thread, which
// must not be a thread of the runtime's loop. Errors: "Invalid ZK details" (ErrConfigReadFailed) for
// an empty "ZK_URI"; the session's last opening error after three attempts 3 seconds apart; the first
// failed existence check or creation (the session is then closed and forgotten).
base::Error InitCZK();

// The unbuffered hand-over from the watch task to the logger: a send waits until it is received.
class LevelQueue {
 public:
  virtual ~LevelQueue() = default;
  // The next level text; false when the watch task has ended and nothing more will come.
  virtual boost::asio::awaitable<bool> Receive(std::string& text) = 0;
};

struct LevelW {
  std::string level;                  // the log-level node's value now
  std::shared_ptr<LevelQueue> queue;  // its later values, in order
};

// Connects if needed, reads the log-level node with a watch and starts the watch task. Blocks like
// InitCZK.
base::Result<LevelW> GetLogLevelW();

// The logger's level watch over GetLogLevelW: each later value goes to `apply` from a task on the
// runtime.
clog::LevelWatchFn ClogLevelWatch();

// The certificate file rule: `relative` unless it does not exist while `absolute` does (a path does
// not exist only when asking for its status fails with "not found").
std::string ChooseCertFile(const std::string& relative, const std::string& absolute);

}  // namespace czk
