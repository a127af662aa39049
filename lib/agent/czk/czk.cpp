/*
 * Connects to ZooKeeper with digest credentials, makes sure the agents' nodes exist, and feeds
 * changes of the log level to the logger. Session::Init lets one thread at a time open the
 * connection while others wait; GetLogLevelW then reads the level and starts WatchTask on the
 * runtime. That task passes later values through a Rendezvous to the coroutine started by
 * ClogLevelWatch, which applies them. Opening, reading and closing block their caller, while the
 * two coroutines run on the runtime's executor and end once the client is closed.
 */
#include "czk/czk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "base/stdlog.hpp"
#include "base/file.hpp"
#include "pyraerr/codes.hpp"
#include "pyraerr/pyraerr.hpp"
#include "runtime/runtime.hpp"
#include "zk/client.hpp"
#include "zk/tls_dialer.hpp"

namespace czk {

namespace asio = boost::asio;

namespace {

// The agents' part of the tree, parents first, each path built from its parent's.
struct Node {
  std::string path;
  std::string data;
};
// Order matters: ZooKeeper refuses to create a node whose parent is missing. The data is only a
// starting value, so "error" becomes the log level only where the node did not exist yet.
const std::vector<Node>& NodeTree() {
  static const std::vector<Node> tree = [] {
    const std::string root = "/tandrel";
    const std::string ostra = root + "/ostra";
    const std::string config = ostra + "/config";
    const std::string mediavolume = config + "/mediavolume";
    return std::vector<Node>{
        {root, ""},
        {ostra, ""},
        {config, ""},
        {config + "/loglevel", "error"},
        {config + "/recovery", ""},
        {mediavolume, ""},
        {mediavolume + "/mediavolpath", ""},
        {mediavolume + "/servername", ""},
    };
  }();
  return tree;
}

constexpr std::chrono::milliseconds kSessionTimeout{1000};
constexpr int kOpenAttempts = 3;
// The pause follows each failed attempt, the last included, so three failures add 9 seconds of
// waiting before the error is returned.
constexpr std::chrono::seconds kOpenPause{3};

struct Credentials {
  std::string user, password;
};

// The file must be a regular file of root's (or of the process's own user) that no one else may
// read. Error texts name the file, never its content.
base::Result<Credentials> ReadCredentials(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return base::NewError("stat " + path + ": " + base::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return base::NewError(path + ": not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return base::NewError(path + ": not owned by root");
  // Refuses any permission bit for group or others, not just reading: 0640 leaves 040 and fails,
  // while 0600 and 0400 pass.
  if (st.st_mode & 077) return base::NewError(path + ": readable by others; want mode 0600");
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  std::string line = std::string(base::Trim(*text, " \t\r\n"));
  std::size_t colon = line.find(':');
  // The ends are already trimmed, so a newline still found here means a second line. A colon in
  // first place means an empty user.
  if (colon == std::string::npos || colon == 0 || line.find('\n') != std::string::npos)
    return base::NewError(path + ": want one line user:password");
  // Splits at the first colon, so a password may hold more of them: "agent:a:b" gives user "agent"
  // and password "a:b".
  return Credentials{line.substr(0, colon), line.substr(colon + 1)};
}

// Empty pieces are kept: "a:1,b:2" gives two entries, and "a:1," gives "a:1" and "". For the last
// piece the count is huge, and substr cuts it to the rest of the text.
std::vector<std::string> SplitServers(const std::string& uri) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = uri.find(',', start);
    out.push_back(uri.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Each file is chosen by itself, so relative and absolute ones may mix. The directory is joined as
// it stands and must end in a slash.
zk::TlsFiles CurrentFiles(const std::string& ostra_dir) {
  return zk::TlsFiles{
      ChooseCertFile("certs/rootCAs/SSCert.pem", ostra_dir + "certs/rootCAs/SSCert.pem"),
      ChooseCertFile("certs/servercert.pem", ostra_dir + "certs/servercert.pem"),
      ChooseCertFile("certs/serverkey.pem", ostra_dir + "certs/serverkey.pem"),
  };
}

base::Error MakeTree(runtime::Runtime& rt, zk::Client& c, const Credentials& creds) {
  const auto acl = zk::DigestACL(zk::kPermAll, creds.user, creds.password);
  for (const auto& node : NodeTree()) {
    auto exists = rt.Block(c.Exists(node.path));
    if (!exists) return exists.error();
    // A node already there keeps its value and its ACL.
    if (*exists) continue;
    auto created = rt.Block(c.Create(node.path, node.data, 0, acl));
    if (!created) return created.error();
  }
  return {};
}

// Opens a connection and makes the tree; the caller keeps it only when this succeeds.
base::Result<std::shared_ptr<zk::Client>> Open(const Settings& settings) {
  runtime::Runtime* rt = settings.runtime;
  if (!rt) return base::NewError("czk: no runtime configured");
  // Block would wait for work that this very thread has to run, and so never return.
  if (rt->loop().OnLoopThread()) return base::NewError("czk: cannot block the event loop");
  if (settings.uri.empty()) return base::Error(pyraerr::New(pyraerr::ErrConfigReadFailed, "Invalid ZK details"));
  auto creds = ReadCredentials(settings.credentials_file);
  if (!creds) return creds.error();

  zk::Options options;
  options.servers = SplitServers(settings.uri);
  options.session_timeout = kSessionTimeout;
  // The lambda keeps its own copy of the directory, so the dialer does not depend on the lifetime
  // of settings.
  options.dialer = zk::TlsDialer([dir = settings.ostra_dir] { return CurrentFiles(dir); });

  base::Error last;
  std::shared_ptr<zk::Client> client;
  for (int attempt = 0; attempt < kOpenAttempts && !client; ++attempt) {
    auto opened = rt->Block(zk::Client::Open(*rt, options));
    if (opened) {
      client = *opened;
      break;
    }
    last = opened.error();
    rt->Sleep(kOpenPause);
  }
  if (!client) return last;

  // Must come before MakeTree: a created node grants access to this user only, so creating a child
  // beneath it needs the identity on the session.
  base::Error err = rt->Block(client->AddAuth("digest", creds->user + ":" + creds->password));
  if (!err) err = MakeTree(*rt, *client, *creds);
  if (err) {
    rt->Block(client->Close());
    return err;
  }
  return client;
}

class Rendezvous final : public LevelQueue {
 public:
  // Capacity 0 means nothing is buffered, so a send completes only when a receive takes the value.
  explicit Rendezvous(asio::any_io_executor ex) : ch_(ex, 0) {}

  asio::awaitable<bool> Receive(std::string& text) override {
    auto [ec, got] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    text = std::move(got);
    co_return true;
  }
  asio::awaitable<void> Send(std::string text) {
    auto [ec] = co_await ch_.async_send(boost::system::error_code{}, std::move(text), asio::as_tuple(asio::use_awaitable));
    (void)ec;  // only a closed channel fails, and nothing closes it while a send is pending
  }
  void Finish() { ch_.close(); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> ch_;
};

// Follows the node: each change notification leads to a read with a new watch and the value's
// hand-over. A failed read (the node deleted, the session closed) ends the task.
asio::awaitable<void> WatchTask(std::shared_ptr<zk::Client> client, std::shared_ptr<zk::Watch> watch,
                                std::shared_ptr<Rendezvous> queue) {
  for (;;) {
    zk::Event ev = co_await watch->Wait();
    // The client resumes the session itself and re-sets the watch on its own, so an event with an
    // error means the client is closed: no further notification can come.
    if (ev.err) break;
    // A ZooKeeper watch fires once. Reading the value and setting the next watch in one request
    // leaves no gap for a missed change; several changes before this read show up as the latest
    // value only.
    auto got = co_await client->GetW(kLogLevelNode);
    if (!got) break;
    watch = got->watch;
    co_await queue->Send(std::move(got->data));
  }
  queue->Finish();
}

}  // namespace

Session::Session(Settings settings) : settings_(std::move(settings)) {}

base::Error Session::Init() {
  {
    std::unique_lock lock(mu_);
    // A waiter whose predecessor failed finds conn_ still empty and goes on to try an opening of
    // its own.
    opened_.wait(lock, [&] { return !opening_; });
    if (conn_) return {};
    opening_ = true;
  }
  // Whatever way the opening ends, the callers waiting for it hear of it.
  struct Opening {
    Session& self;
    std::shared_ptr<zk::Client> conn;
    // Runs on both returns below. After a failure conn is null, so conn_ stays empty and a later
    // Init can try again.
    ~Opening() {
      std::lock_guard lock(self.mu_);
      self.opening_ = false;
      self.conn_ = std::move(conn);
      self.opened_.notify_all();
    }
  } opening{*this, nullptr};
  auto opened = Open(settings_);
  if (!opened) return opened.error();
  opening.conn = std::move(*opened);
  return {};
}

std::shared_ptr<zk::Client> Session::Connection() {
  std::lock_guard lock(mu_);
  return conn_;
}

base::Result<LevelW> Session::GetLogLevelW() {
  if (base::Error err = Init()) return err;
  std::shared_ptr<zk::Client> conn = Connection();
  // Another thread may have called Close between Init and Connection.
  if (!conn) return base::NewError("czk: the connection was closed");
  runtime::Runtime& rt = *settings_.runtime;
  auto got = rt.Block(conn->GetW(kLogLevelNode));
  if (!got) return got.error();
  auto queue = std::make_shared<Rendezvous>(rt.executor());
  asio::co_spawn(rt.executor(), WatchTask(conn, got->watch, queue), asio::detached);
  return LevelW{std::move(got->data), queue};
}

void Session::Close() {
  std::shared_ptr<zk::Client> conn;
  {
    std::unique_lock lock(mu_);
    // Without this wait, an opening under way could store its connection after Close had returned.
    opened_.wait(lock, [&] { return !opening_; });
    // Taken out under the lock but closed after it is released, so mu_ is not held across the
    // network.
    conn = std::move(conn_);
    conn_.reset();
  }
  if (conn) settings_.runtime->Block(conn->Close());  // a connection implies a runtime
}

clog::LevelWatchFn ClogLevelWatch(std::shared_ptr<Session> session) {
  return [session](clog::LevelApply apply) -> base::Result<std::string> {
    auto w = session->GetLogLevelW();
    if (!w) return w.error();
    // Captures nothing on purpose: a coroutine's frame keeps its parameters but not the lambda's
    // captures, which would be gone once this function returns.
    auto follow = [](std::shared_ptr<LevelQueue> q, clog::LevelApply apply) -> asio::awaitable<void> {
      std::string text;
      while (co_await q->Receive(text)) apply(text);
    };
    asio::co_spawn(session->runtime().executor(), follow(w->queue, std::move(apply)), asio::detached);
    return std::move(w->level);
  };
}

std::string ChooseCertFile(const std::string& relative, const std::string& absolute) {
  // Only ENOENT counts as missing. A relative file that exists but cannot be examined is still
  // chosen, and so is the relative path when both are missing.
  auto missing = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) != 0 && errno == ENOENT;
  };
  return missing(relative) && !missing(absolute) ? absolute : relative;
}

}  // namespace czk
