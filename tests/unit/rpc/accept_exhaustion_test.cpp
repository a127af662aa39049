// The RPC server with its process out of descriptors: the accept loop waits instead of spinning, and
// the connections that queued meanwhile are served once descriptors are free. A binary of its own:
// the test fills the whole descriptor table, which nothing else in the process could live with.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "raw_peer.hpp"

namespace {

using namespace rpctest;
using base::Result;
using rpc::awaitable;

// Lowers the soft descriptor limit to just above the highest descriptor open now and fills every
// free slot below it; the destructor frees them and restores the limit.
class DescriptorSqueeze {
 public:
  DescriptorSqueeze() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(HighestOpen() + 1);
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) std::abort();
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        full_ = errno == EMFILE;
        break;
      }
      fill_.push_back(fd);
    }
  }
  ~DescriptorSqueeze() { Release(); }
  void Release() {
    for (int fd : fill_) ::close(fd);
    fill_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Whether the table really filled up (the last open failed for want of a slot).
  bool full() const { return full_; }

 private:
  static int HighestOpen() {
    int highest = 2;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) std::abort();
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (fd != own) highest = std::max(highest, fd);
    }
    ::closedir(dir);
    return highest;
  }

  rlimit saved_{};
  std::vector<int> fill_;
  bool full_ = false;
};

// CPU time the whole process has used so far.
std::chrono::microseconds ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& tv) { return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

const std::string kOpening = "CONNECT /_goRPC_ HTTP/1.0\n\n";
const std::string kConnected = "HTTP/1.0 200 Connected to Go RPC\n\n";

TEST(AcceptExhaustionTest, WaitsQuietlyWhileOutOfDescriptorsAndServesTheQueueOnceTheyAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens descriptors of its own at unforeseeable moments and its bookkeeping
  // is part of the CPU figure: the release build proves this.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  rpc::Server server;
  rpc::Service h("Handler");
  h.Add<Args, Reply>("Echo", [](Args a) -> awaitable<Result<Reply>> {
    co_return Reply{"echo", static_cast<std::int64_t>(a.RunID)};
  });
  ASSERT_EQ(server.Register(std::move(h)), nullptr);
  LiveServer live(server);

  // The clients' descriptors exist before the squeeze; connecting them needs none.
  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 8; ++i) clients.emplace_back(io).open(tcp::v4());
  {
    DescriptorSqueeze squeeze;
    ASSERT_TRUE(squeeze.full());
    for (auto& c : clients) {
      c.connect(tcp::endpoint(asio::ip::address_v4::loopback(), live.port()));
      asio::write(c, asio::buffer(kOpening));
    }
    // The connections sit in the listener's queue and every accept of them fails: measure what the
    // server spends on that over a second (the window is the measurement, not a wait for an event).
    const auto cpu_before = ProcessCpu();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double share = std::chrono::duration<double>(ProcessCpu() - cpu_before).count() /
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(share, 0.05) << "the server used that share of a CPU while out of descriptors";
    // Not accepted: nobody has answered the opening.
    char byte;
    const ssize_t got = ::recv(clients.front().native_handle(), &byte, 1, MSG_DONTWAIT);
    const int err = errno;
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, EAGAIN);
  }
  // Descriptors free again: the queued connections are served, and new ones too.
  for (auto& c : clients) EXPECT_EQ(ReadUpTo(c, kConnected.size()), kConnected);
  auto r = CallOverClient(live.port(), "Handler.Echo", Args{42});
  ASSERT_TRUE(r.ok()) << r.error()->Error();
  EXPECT_EQ(r->N, 42);
}

}  // namespace
