// The log level kept in ZooKeeper: one session to the ensemble the program names (its ZK_URI), over
// TLS, the agents' node tree under /tandrel (created when missing, with a digest ACL for the agents'
// user), and a watch on the log-level node whose every later value is handed over one at a time.
//
// The program owns the session and hands it to whoever needs it; the logger gets it as its level
// watch:
//   auto zk = std::make_shared<czk::Session>(czk::Settings{.runtime = &rt, .uri = zk_uri});
//   clog::SetLevelWatchSource(czk::ClogLevelWatch(zk));
//
// The digest credentials come from a root-only file (kCredentialsFile, one line "user:password",
// mode 0600 or stricter); they are never logged nor put into an error text.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "clog/clog.hpp"

namespace runtime {
class Runtime;
}
namespace zk {
class Client;
}

namespace czk {

inline constexpr const char* kCredentialsFile = "/etc/opt/vorlin/zookeeper/digest.cred";
inline constexpr const char* kLogLevelNode = "/tandrel/ostra/config/loglevel";

struct Settings {
  runtime::Runtime* runtime = nullptr;  // where the session lives; required
  std::string uri;                      // the ensemble, "host:port[,host:port...]"; empty: none given
  std::string credentials_file = kCredentialsFile;
  // The absolute certificate directory, tried when the relative "certs/..." file does not exist.
  std::string ostra_dir = "/etc/opt/vorlin/ostra/";
};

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

class Session {
 public:
  explicit Session(Settings settings);
  // Forgets the connection without closing it: Close it first while the runtime still runs.
  ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes the connection and the node tree (a no-op once connected). Blocks the calling thread, which
  // must not be a thread of the runtime's loop. Errors: "Invalid ZK details" (ErrConfigReadFailed) for
  // an empty URI; the session's last opening error after three attempts 3 seconds apart; the first
  // failed existence check or creation (the connection is then closed and forgotten). Callers that
  // come while another opens wait for its outcome and share the connection it made.
  base::Error Init();

  // Connects if needed, reads the log-level node with a watch and starts the watch task. Blocks like
  // Init.
  base::Result<LevelW> GetLogLevelW();

  // Closes and forgets the connection, so that the next Init starts anew. Blocks like Init.
  void Close();

  runtime::Runtime& runtime() const { return *settings_.runtime; }

 private:
  std::shared_ptr<zk::Client> Connection();

  const Settings settings_;
  std::mutex mu_;  // conn_ and opening_; never held across the network
  std::condition_variable opened_;
  bool opening_ = false;
  std::shared_ptr<zk::Client> conn_;
};

// The logger's level watch over session->GetLogLevelW: each later value goes to `apply` from a task
// on the session's runtime. The watch keeps the session alive.
clog::LevelWatchFn ClogLevelWatch(std::shared_ptr<Session> session);

// The certificate file rule: `relative` unless it does not exist while `absolute` does (a path does
// not exist only when asking for its status fails with "not found").
std::string ChooseCertFile(const std::string& relative, const std::string& absolute);

}  // namespace czk
