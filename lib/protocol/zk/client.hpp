// A small ZooKeeper client: one session over a list of servers, reached through a dialer of the
// caller's (lib/zk/tls_dialer.hpp for TLS). The session is kept alive with pings; when the connection
// drops the client dials the servers again in turn, resumes the session (or opens a new one when the
// server has expired it), presents its authentications again and re-sets its watches, so a watch
// fires for a change made while it was away. Requests made while disconnected wait for the next
// connection, for one session timeout at most; requests in flight when it drops, and those that
// waited too long, fail with "zk: connection closed".
//
//   auto c = co_await zk::Client::Open(rt, {.servers = {"zk1:2281"}, .session_timeout = 1s, .dialer = d});
//   co_await (*c)->AddAuth("digest", "user:password");
//   auto got = co_await (*c)->GetW("/a/b");            // data, stat and a one-shot watch
//   zk::Event ev = co_await got->watch->Wait();
//
// All state lives on one strand of the runtime's loop; the operations may be awaited from any
// executor of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "zk/jute.hpp"

namespace runtime {
class Runtime;
}

namespace zk {

// Server error codes (and the client's own) as ZooKeeper numbers them.
enum class Code : std::int32_t {
  kOk = 0,
  kSystemError = -1,
  kConnectionLoss = -4,
  kMarshallingError = -5,
  kBadArguments = -8,
  kNoNode = -101,
  kNoAuth = -102,
  kBadVersion = -103,
  kNoChildrenForEphemerals = -108,
  kNodeExists = -110,
  kNotEmpty = -111,
  kSessionExpired = -112,
  kInvalidAcl = -114,
  kAuthFailed = -115,
  kClosing = -116,
  kSessionMoved = -118,
  kNoServer = -200,  // the client's own: no server of the list could be reached
};

// An error of the protocol; Error() is the code's text ("zk: node does not exist").
class ZkError : public base::ErrorBase {
 public:
  explicit ZkError(Code code) : code_(code) {}
  std::string Error() const override;
  std::string_view TypeName() const override { return "*errors.errorString"; }
  Code code() const { return code_; }

 private:
  Code code_;
};
base::Error MakeError(Code code);
// The error's protocol code; kOk when `err` is null or not a protocol error.
Code CodeOf(const base::Error& err);

// A connection the dialer made: the client reads and writes it from its strand, one read and one
// write at a time, and aborts it when it gives up on it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual boost::asio::awaitable<std::size_t> ReadSome(void* data, std::size_t size, boost::system::error_code& ec) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> Write(std::string_view data) = 0;
  virtual void Abort() = 0;
};

// Called for each connection to a server with the network ("tcp"), the address as listed
// ("host:port") and the time the dial may take. Runs on the client's strand.
using Dialer = std::function<boost::asio::awaitable<base::Result<std::unique_ptr<Conn>>>(
    std::string network, std::string address, std::chrono::milliseconds timeout)>;

enum class EventType : std::int32_t {
  kNodeCreated = 1,
  kNodeDeleted = 2,
  kNodeDataChanged = 3,
  kNodeChildrenChanged = 4,
  kNotWatching = -2,  // the watch is gone without a change (the client closed)
};

struct Event {
  EventType type = EventType::kNotWatching;
  std::string path;
  base::Error err;  // set when the watch ended without a change
};

struct ACL {
  std::int32_t perms = 0;
  std::string scheme, id;
};
inline constexpr std::int32_t kPermAll = 31;  // read, write, create, delete, administer

// The digest scheme's entry: id "user:" + base64(sha1("user:password")).
std::vector<ACL> DigestACL(std::int32_t perms, std::string_view user, std::string_view password);

// A one-shot watch: fires once, with the change or with the reason it ended.
class Watch {
 public:
  virtual ~Watch() = default;
  virtual boost::asio::awaitable<Event> Wait() = 0;
};

struct DataResult {
  std::string data;
  jute::Stat stat;
  std::shared_ptr<Watch> watch;  // only from GetW
};

struct Options {
  std::vector<std::string> servers;  // "host:port", tried in this order
  std::chrono::milliseconds session_timeout{1000};
  Dialer dialer;
  // Bounds one dial (connection and TLS handshake each) and the wait for the session's answer.
  std::chrono::milliseconds connect_timeout{2000};
  // The pause after a round over every server failed, before the next round.
  std::chrono::milliseconds reconnect_pause{1000};
};

class Client {
 public:
  // Opens the session: tries each server once, in order, and fails with the last error when none
  // of them gave one. Afterwards the client keeps the session up by itself until Close.
  static boost::asio::awaitable<base::Result<std::shared_ptr<Client>>> Open(runtime::Runtime& rt, Options options);

  virtual ~Client() = default;

  // Presents the credentials now and again after every reconnection. A wrong password is accepted
  // here; requests then fail with "zk: not authenticated".
  virtual boost::asio::awaitable<base::Error> AddAuth(std::string scheme, std::string auth) = 0;
  virtual boost::asio::awaitable<base::Result<bool>> Exists(std::string path) = 0;
  // Returns the path created.
  virtual boost::asio::awaitable<base::Result<std::string>> Create(std::string path, std::string data,
                                                                  std::int32_t flags, std::vector<ACL> acl) = 0;
  virtual boost::asio::awaitable<base::Result<DataResult>> Get(std::string path) = 0;
  virtual boost::asio::awaitable<base::Result<DataResult>> GetW(std::string path) = 0;
  // Ends the session (the server drops it at once) and every watch with "zk: zookeeper is closing".
  virtual boost::asio::awaitable<void> Close() = 0;

  // For tests: the session's id (0 before the first one) and how many sessions were opened.
  virtual boost::asio::awaitable<std::int64_t> SessionId() = 0;
  virtual boost::asio::awaitable<int> SessionsOpened() = 0;
};

// "host:port" (or "[v6]:port") split; an error in the peers' words when the port is missing.
base::Error SplitHostPort(const std::string& address, std::string& host, std::uint16_t& port);

}  // namespace zk
