/*
 * Runs the ZooKeeper test server as a Python child process and lets tests command it. A global
 * test environment creates a temporary directory and starts the child before the first test, then
 * stops it and removes the directory after the last. Commands and answers are single JSON lines
 * over two pipes, strictly in turn, so one command must be answered before the next is sent.
 */
#include "zk_peer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace czk_test {

void ZkPeer::Start(const std::filesystem::path& dir) {
  int in[2], out[2];
  // Close-on-exec keeps the raw pipe ends out of the child, which gets only the copies made as its
  // descriptors 0 and 1.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string script = std::string(CZK_TEST_DIR) + "/zk_peer.py";
  std::string d = dir.string();
  const char* argv[] = {"/usr/bin/python3", script.c_str(), d.c_str(), nullptr};
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
  ASSERT_EQ(rc, 0) << "cannot start the ZooKeeper peer";
  // Blocks until the child announces its ports and credentials. An empty line means it exited
  // first.
  std::string line = ReadLine();
  ASSERT_FALSE(line.empty()) << "the ZooKeeper peer ended before it was ready";
  auto ready = boost::json::parse(line).as_object();
  port_ = static_cast<std::uint16_t>(ready.at("port").as_int64());
  relay_ = static_cast<std::uint16_t>(ready.at("relay_port").as_int64());
  user_ = std::string(ready.at("user").as_string());
  password_ = std::string(ready.at("password").as_string());
  acl_id_ = std::string(ready.at("acl_id").as_string());
}

ZkPeer::~ZkPeer() {
  if (pid_ <= 0) return;
  (void)Do({{"op", "stop"}});
  ::close(to_);
  ::close(from_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

boost::json::object ZkPeer::Do(const boost::json::object& cmd) {
  std::string line = boost::json::serialize(cmd) + "\n";
  // Failures here also carry "ok", so callers can read that field without checking for it.
  if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {{"ok", false}};
  std::string answer = ReadLine();
  if (answer.empty()) return {{"ok", false}, {"error", "peer gone"}};
  return boost::json::parse(answer).as_object();
}

std::string ZkPeer::ReadLine() {
  for (;;) {
    std::size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      // Bytes after the newline stay in buf_ for the next call.
      buf_.erase(0, nl + 1);
      return line;
    }
    char piece[4096];
    ssize_t n = ::read(from_, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    buf_.append(piece, static_cast<std::size_t>(n));
  }
}

namespace {

std::filesystem::path g_dir;
ZkPeer* g_peer = nullptr;

class PeerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/czk_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    g_dir = tmpl;
    std::filesystem::create_directories(g_dir / "empty");
    g_peer = new ZkPeer;
    g_peer->Start(g_dir);
  }
  void TearDown() override {
    // Stops the child and waits for it before its directory is removed.
    delete g_peer;
    g_peer = nullptr;
    std::filesystem::remove_all(g_dir);
  }
};
// Registered during static initialisation, before main runs the tests; GoogleTest owns the object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

}  // namespace

ZkPeer& SharedPeer() { return *g_peer; }
const std::filesystem::path& PeerDir() { return g_dir; }

boost::json::object Ok(boost::json::object cmd) {
  auto r = SharedPeer().Do(cmd);
  EXPECT_TRUE(r.at("ok").as_bool()) << boost::json::serialize(cmd) << ": " << boost::json::serialize(r);
  return r;
}

std::string Local(std::uint16_t port) { return "localhost:" + std::to_string(port); }

}  // namespace czk_test
