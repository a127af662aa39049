// Signals delivered on the runtime's loop: the stop signals' wait, a handler that runs until stopped
// and leaves its signal caught, system calls interrupted by them restarted, and the log file reopened
// on SIGHUP after a rotation moved it away. Each case runs in a process of its own (ctest).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "agentlog/agentlog.hpp"
#include "clog/clog.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signals.hpp"

namespace {

using namespace std::chrono_literals;

// Polls `done` for up to 5 s.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(StopSignals, TheFirstEndsTheWaitAndLaterOnesAreAbsorbed) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    runtime::Runtime rt({.threads = 1});
    runtime::StopSignals signals(rt.executor());
    ::raise(signo);
    EXPECT_EQ(rt.Block(signals.Wait()), signo);
    // Nobody waits any more: the process must still survive another one while the stop runs.
    ::raise(SIGTERM);
    ::raise(SIGINT);
    std::this_thread::sleep_for(50ms);
  }
}

TEST(SignalHandler, RunsOnEachDeliveryUntilStoppedAndKeepsTheSignalCaught) {
  runtime::Runtime rt({.threads = 2});
  std::atomic<int> calls{0};
  runtime::SignalHandler handler(rt.executor(), SIGHUP, [&] { ++calls; });
  ::raise(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return calls == 1; }));
  ::raise(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return calls == 2; }));

  handler.Stop();
  ::raise(SIGHUP);  // would end the process, were its default action back
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 2);
  // No wait is left pending: the loop's orderly stop does not sit out its grace for one.
  const auto start = std::chrono::steady_clock::now();
  rt.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A blocking read on another thread, hit by the signal, goes on reading rather than failing with EINTR.
TEST(SignalHandler, InterruptedCallsAreRestarted) {
  runtime::Runtime rt({.threads = 1});
  std::atomic<int> calls{0};
  runtime::SignalHandler handler(rt.executor(), SIGHUP, [&] { ++calls; });
  runtime::StopSignals stop(rt.executor());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::promise<pthread_t> reader_id;
  auto result = std::async(std::launch::async, [&] {
    reader_id.set_value(::pthread_self());
    char c;
    return ::read(fds[0], &c, 1);
  });
  const pthread_t reader = reader_id.get_future().get();
  std::this_thread::sleep_for(50ms);  // into the read
  ::pthread_kill(reader, SIGHUP);
  ::pthread_kill(reader, SIGTERM);
  ASSERT_TRUE(Eventually([&] { return calls == 1; }));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(result.get(), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AgentLog, SighupReopensThePathAfterARotationAndNothingAfterClose) {
  const auto dir = std::filesystem::temp_directory_path() / ("signals_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "agent.log";
  runtime::Runtime rt({.threads = 1});
  const std::string path_text = path.string();
  agentlog::Log log = agentlog::Open(rt, {.path = path_text.c_str(), .level = "Info"});
  clog::Infof("before the rotation");
  std::filesystem::rename(path, dir / "agent.log.1");
  ::raise(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(path); }));
  clog::Infof("after the rotation");

  agentlog::Close(log);
  std::filesystem::rename(path, dir / "agent.log.2");
  ::raise(SIGHUP);  // caught, and nothing reopened
  std::this_thread::sleep_for(50ms);
  clog::Infof("after the close");
  EXPECT_FALSE(std::filesystem::exists(path));

  const std::string rotated = Read(dir / "agent.log.1"), fresh = Read(dir / "agent.log.2");
  EXPECT_NE(rotated.find("before the rotation"), std::string::npos) << rotated;
  EXPECT_EQ(rotated.find("after the rotation"), std::string::npos) << rotated;
  EXPECT_NE(fresh.find("after the rotation"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("after the close"), std::string::npos) << fresh;
  std::filesystem::remove_all(dir);
}

}  // namespace
