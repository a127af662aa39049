// The log-level watch against a real ZooKeeper over TLS with client certificates (one server for the
// whole binary, zk_peer.py), with kazoo as the second client that writes the node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "clog/clog.hpp"
#include "clog/clog_testing.hpp"
#include "czk/czk.hpp"
#include "pyraerr/pyraerr.hpp"
#include "runtime/fake_time.hpp"
#include "runtime/runtime.hpp"
#include "zk_peer.hpp"
#include "../discovery/support.hpp"  // ClosedPort

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace czk_test {
namespace {

using discovery_test::ClosedPort;
// Bound during static initialisation, before the directory exists. Being a reference, it shows the
// path the test environment assigns later.
const fs::path& g_dir = PeerDir();
// Usable only after the test environment has started the peer, so call it from fixtures and tests,
// not from static initialisers.
ZkPeer& Peer() { return SharedPeer(); }

// Parents stand before their children. Only loglevel carries text, and that "error" is the level a
// newly built tree must report.
const std::vector<std::pair<std::string, std::string>> kTree = {
    {"/tandrel", ""},
    {"/tandrel/ostra", ""},
    {"/tandrel/ostra/config", ""},
    {"/tandrel/ostra/config/loglevel", "error"},
    {"/tandrel/ostra/config/recovery", ""},
    {"/tandrel/ostra/config/mediavolume", ""},
    {"/tandrel/ostra/config/mediavolume/mediavolpath", ""},
    {"/tandrel/ostra/config/mediavolume/servername", ""},
};

void SetLevelNode(const std::string& text) { Ok({{"op", "set"}, {"path", czk::kLogLevelNode}, {"data", text}}); }

// Both pointers are taken by value, so the queue and the text outlive a call to Next that has
// timed out while this coroutine is still suspended.
boost::asio::awaitable<bool> ReceiveInto(std::shared_ptr<czk::LevelQueue> q, std::shared_ptr<std::string> text) {
  co_return co_await q->Receive(*text);
}

// The next value the watch hands over; nullopt when the watch has ended. The bound only turns a
// hang into a failure.
std::optional<std::string> Next(runtime::Runtime& rt, const std::shared_ptr<czk::LevelQueue>& q) {
  auto text = std::make_shared<std::string>();
  // The receive runs on the runtime's threads while the caller blocks on the future, so this must
  // be called from the test thread and not from a task of that runtime.
  auto fut = boost::asio::co_spawn(rt.executor(), ReceiveInto(q, text), boost::asio::use_future);
  if (fut.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "no value from the watch";
    return std::nullopt;
  }
  // A false from Receive becomes nullopt. A timeout gives nullopt too, but it has already recorded
  // a failure, so a passing test cannot mistake one for the other.
  return fut.get() ? std::optional<std::string>(*text) : std::nullopt;
}

// Each case has a runtime of its own, so its loop threads (and OpenSSL's state for them) end with it.
class CzkTest : public ::testing::Test {
 protected:
  explicit CzkTest(runtime::Options options = {.threads = 2}) : rt_(std::move(options)) {}
  void SetUp() override {
    clog::ResetForTesting();
    // The file is written afresh for each test, and permissions() replaces the whole mode, so it
    // is back to owner-only even after the test that opens it to group and others.
    std::ofstream(cred_) << Peer().user() << ":" << Peer().password() << "\n";
    fs::permissions(cred_, fs::perms::owner_read | fs::perms::owner_write);
    saved_cwd_ = fs::current_path();
    Ok({{"op", "wipe"}});
  }
  void TearDown() override {
    if (zk_) zk_->Close();
    clog::ResetForTesting();
    // The working directory belongs to the whole process, so the one chosen in Use would otherwise
    // carry over into the next test.
    fs::current_path(saved_cwd_);
  }
  // A fresh session (after closing the last) for the ensemble `uri`, with the working directory (its
  // certs/ is the relative set) and the absolute set's directory.
  czk::Session& Use(const std::string& uri, const fs::path& cwd = g_dir / "good", const fs::path& ostra_dir = g_dir / "bad/") {
    // The directory is changed before the session is built, because certs/ is looked up relative
    // to it. With the default arguments the relative set is good and the absolute one bad, so a
    // connection that opens has used the relative files.
    if (zk_) zk_->Close();
    fs::current_path(cwd);
    zk_ = std::make_shared<czk::Session>(
        czk::Settings{.runtime = &rt_, .uri = uri, .credentials_file = cred_, .ostra_dir = ostra_dir});
    return *zk_;
  }
  // Hides the free function of the same name for the tests of this fixture, which is why the call
  // inside has to be qualified.
  std::optional<std::string> Next(const std::shared_ptr<czk::LevelQueue>& q) { return czk_test::Next(rt_, q); }

  // Declared before zk_ because members are destroyed in reverse order: the fixture's hold on the
  // session goes first, while the runtime its settings point to still exists.
  runtime::Runtime rt_;
  std::shared_ptr<czk::Session> zk_;

  std::string cred_ = (g_dir / "agent.cred").string();
  fs::path saved_cwd_;
};

TEST_F(CzkTest, AnEmptyEnsembleGetsTheEightNodesWithTheDigestAclAndLevelError) {
  auto& zk = Use(Local(Peer().port()));
  base::Error err = zk.Init();
  ASSERT_FALSE(err) << err->Error();
  for (const auto& [path, data] : kTree) {
    auto got = Ok({{"op", "get"}, {"path", path}});
    EXPECT_EQ(got.at("data").as_string(), data) << path;
    // The ACL must be exactly one entry. 31 is every ZooKeeper permission together: read 1, write
    // 2, create 4, delete 8 and admin 16.
    EXPECT_EQ(boost::json::serialize(got.at("acl")),
              boost::json::serialize(boost::json::array{boost::json::array{31, "digest", Peer().acl_id()}}))
        << path;
  }
  auto w = zk.GetLogLevelW();
  ASSERT_TRUE(w) << w.error()->Error();
  EXPECT_EQ(w->level, "error");
  EXPECT_FALSE(zk.Init()) << "a second call keeps the connection";
}

TEST_F(CzkTest, ExistingNodesAreLeftAsTheyAre) {
  Ok({{"op", "create"}, {"path", czk::kLogLevelNode}, {"data", "warn"}});  // parents too, open ACL
  Ok({{"op", "create"}, {"path", "/tandrel/ostra/config/recovery"}, {"data", "kept"}});
  std::map<std::string, boost::json::object> before;
  for (const auto& [path, data] : kTree) {
    // Uses Do instead of Ok because a node that does not exist yet is an expected refusal here,
    // and Ok would turn it into a test failure.
    auto got = Peer().Do({{"op", "get"}, {"path", path}});
    if (got.at("ok").as_bool()) before[path] = got;
  }
  // Creating the loglevel node brings its three parents, which makes four, and recovery is the
  // fifth. The three mediavolume nodes are left for Init to add.
  ASSERT_EQ(before.size(), 5u);

  auto& zk = Use(Local(Peer().port()));
  base::Error err = zk.Init();
  ASSERT_FALSE(err) << err->Error();
  for (const auto& [path, data] : kTree) {
    auto got = Ok({{"op", "get"}, {"path", path}});
    if (before.count(path)) {
      // Compares the peer's whole reply, so a rewritten ACL shows up as well as changed data.
      EXPECT_EQ(got, before[path]) << path << " changed";
    } else {
      EXPECT_EQ(got.at("data").as_string(), data) << path;
      EXPECT_EQ(got.at("acl").as_array().at(0).as_array().at(1).as_string(), "digest") << path;
    }
  }
  auto w = zk.GetLogLevelW();
  ASSERT_TRUE(w) << w.error()->Error();
  EXPECT_EQ(w->level, "warn");
}

// The texts the logger applied, in order, as the logger's own task applied them.
class AppliedLevels {
 public:
  // Puts a recorder between the watch and the logger: the inner watch receives a callback that
  // passes each text on to the logger and then queues it.
  clog::LevelWatchFn Wrap(clog::LevelWatchFn inner) {
    return [this, inner](clog::LevelApply apply) {
      return inner([this, apply](const std::string& text) {
        // Applied before it is recorded, so once Next returns a text the logger has already dealt
        // with it and GetLevel can be checked without waiting.
        apply(text);
        std::lock_guard lock(mu_);
        texts_.push_back(text);
        cv_.notify_all();
      });
    };
  }
  std::string Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return !texts_.empty(); })) return "<none>";
    std::string t = texts_.front();
    texts_.pop_front();
    return t;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> texts_;
};

// Standard output into a file for the test's span: the logger's own initialisation writes there.
class StdoutCapture {
 public:
  StdoutCapture() : path_((g_dir / "stdout.txt").string()) {
    // Pushes out what is already buffered, so earlier output goes to the real standard output and
    // not into the file.
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() { Restore(); }
  std::string Text() {
    // Ends the capture before reading, because the flush in Restore is what moves the last
    // buffered output into the file.
    Restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void Restore() {
    // A negative value means standard output is already back, so the destructor does nothing after
    // Text has run.
    if (saved_ < 0) return;
    // Must come before descriptor 1 is switched back, or buffered text would miss the file.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST_F(CzkTest, ALoggerWithoutInitialLevelFollowsTheNodeThroughAServerRestart) {
  Use(Local(Peer().port()));
  AppliedLevels applied;
  // Installed before the first log call, since that call makes the logger initialise itself and
  // arm whatever source is set.
  clog::SetLevelWatchSource(applied.Wrap(czk::ClogLevelWatch(zk_)));
  StdoutCapture out;
  clog::Info("before any ClogInit");  // the logger initialises itself and arms the watch
  EXPECT_EQ(clog::GetLevel(), clog::Level::Error);

  SetLevelNode("info");
  EXPECT_EQ(applied.Next(), "info");
  EXPECT_EQ(clog::GetLevel(), clog::Level::Info);

  // An unknown name is still delivered, but it puts the logger at Error. Starting from Info makes
  // that change visible.
  SetLevelNode("Verbose");
  EXPECT_EQ(applied.Next(), "Verbose");
  EXPECT_EQ(clog::GetLevel(), clog::Level::Error);

  // The same watch has to survive the restart: nothing is armed again here, yet the next write
  // must arrive. Its upper-case text also shows that case does not matter.
  Ok({{"op", "restart"}});
  SetLevelNode("DEBUG");
  EXPECT_EQ(applied.Next(), "DEBUG");
  EXPECT_EQ(clog::GetLevel(), clog::Level::Debug);

  std::string text = out.Text();
  EXPECT_NE(text.find("level=\"error\" msg=\"[Set to default log level Error]\""), std::string::npos) << text;
  EXPECT_EQ(text.find("before any ClogInit"), std::string::npos) << "written at level error: " << text;
  EXPECT_EQ(text.find(Peer().password()), std::string::npos) << "the credentials reached the log";
}

TEST_F(CzkTest, DeletingTheNodeEndsTheWatch) {
  auto& zk = Use(Local(Peer().port()));
  auto w = zk.GetLogLevelW();
  ASSERT_TRUE(w) << w.error()->Error();
  // A delivered value first proves that the watch was running, so the end seen below comes from
  // the deletion.
  SetLevelNode("debug");
  EXPECT_EQ(Next(w->queue), "debug");
  Ok({{"op", "delete"}, {"path", czk::kLogLevelNode}});
  EXPECT_EQ(Next(w->queue), std::nullopt);
}

TEST_F(CzkTest, AnExpiredSessionIsReplacedAuthenticatedAndTheWatchReArmed) {
  // Connects through the relay port, so the agent's link can be cut while the peer still writes to
  // the server.
  auto& zk = Use(Local(Peer().relay_port()));
  auto w = zk.GetLogLevelW();
  ASSERT_TRUE(w) << w.error()->Error();
  Ok({{"op", "cut"}});
  Ok({{"op", "wait_expired"}});
  SetLevelNode("trace");  // changed while the agent is away; its node needs the digest user to read
  Ok({{"op", "heal"}});
  EXPECT_EQ(Next(w->queue), "trace");
  // The first value could come from catching up after the reconnect; this second one shows that
  // the watch is armed on the new session.
  SetLevelNode("warn");
  EXPECT_EQ(Next(w->queue), "warn");
}

TEST_F(CzkTest, TwoServersInZkUriMakeOneSession) {
  ClosedPort closed;
  // The first address refuses connections, so the session can only come from trying the second.
  auto& zk = Use(Local(closed.port()) + "," + Local(Peer().port()));
  auto w = zk.GetLogLevelW();
  ASSERT_TRUE(w) << w.error()->Error();
  EXPECT_EQ(w->level, "error");
}

// Failures cost three attempts with 3-second pauses; a fake sleeper proves them without waiting.
struct WithFakeTime {
  std::shared_ptr<runtime::FakeTime> fake_ = std::make_shared<runtime::FakeTime>();
};
// WithFakeTime is listed first because bases are constructed in that order: fake_ must exist
// before it is handed to CzkTest as clock and sleeper.
class CzkFailureTest : protected WithFakeTime, public CzkTest {
 protected:
  CzkFailureTest() : CzkTest({.threads = 1, .clock = fake_, .sleeper = fake_}) {}
};

TEST_F(CzkFailureTest, ASessionThatCannotBeOpenedCostsThreeAttemptsAndNineSeconds) {
  ClosedPort closed;
  auto& zk = Use(Local(closed.port()));
  base::Error err = zk.Init();
  ASSERT_TRUE(err);
  EXPECT_NE(err->Error().find("connection refused"), std::string::npos) << err->Error();
  // A pause follows each failed attempt, the last one included: 3 attempts times 3 seconds make
  // the nine.
  EXPECT_EQ(fake_->sleeps(), (std::vector<runtime::Duration>{3s, 3s, 3s}));
}

TEST_F(CzkFailureTest, AServerCertificateForAnotherNameIsRefused) {
  // This reaches the same server as Local does; only the name to be matched against the
  // certificate differs.
  auto& zk = Use("127.0.0.1:" + std::to_string(Peer().port()));  // the certificate says localhost
  base::Error err = zk.Init();
  ASSERT_TRUE(err);
  EXPECT_NE(err->Error().find("certificate for 127.0.0.1"), std::string::npos) << err->Error();
  EXPECT_EQ(fake_->sleeps().size(), 3u);
}

TEST_F(CzkFailureTest, TheRelativeCertificateFilesArePreferred) {
  struct Case {
    std::string cwd, ostra_dir;
    bool opens;
  } cases[] = {
      {"good", "bad/", true},    // both exist: the relative files
      {"empty", "good/", true},  // no relative files: the absolute ones
      {"bad", "good/", false},   // the relative files, though the absolute ones would do
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd + " / " + c.ostra_dir);
    // The fake sleeper keeps the failing case quick, as its pauses take no real time.
    base::Error err = Use(Local(Peer().port()), g_dir / c.cwd, g_dir / c.ostra_dir).Init();
    EXPECT_EQ(!err, c.opens) << (err ? err->Error() : "opened");
  }
}

TEST_F(CzkFailureTest, BadSettingsFailBeforeAnyAttempt) {
  base::Error err = Use("").Init();
  ASSERT_TRUE(err);
  // The cast shows that callers get the typed error with its code, not just a text.
  auto* perr = dynamic_cast<const pyraerr::ErrorT*>(err.get());
  ASSERT_NE(perr, nullptr) << err->Error();
  EXPECT_EQ(perr->Code(), "ErrConfigReadFailed");
  EXPECT_EQ(perr->Message(), "Invalid ZK details");

  // Adds read access for group and others to the owner-only mode, 0600 to 0644. The address used
  // next is good, so only the credentials file can cause the failure.
  fs::permissions(cred_, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  err = Use(Local(Peer().port())).Init();
  ASSERT_TRUE(err);
  EXPECT_NE(err->Error().find(cred_), std::string::npos) << err->Error();
  EXPECT_EQ(err->Error().find(Peer().password()), std::string::npos) << "the password is in the error";
  // Covers both failures above: neither the empty address nor the readable credentials file got as
  // far as a retry pause.
  EXPECT_TRUE(fake_->sleeps().empty());
}

}  // namespace
}  // namespace czk_test
