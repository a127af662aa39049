/*
 * Checks a runtime that runs coroutines on loop threads and blocking work on separate ones. Each
 * test builds its own Runtime with one or two loop threads; Block runs a coroutine there and hands
 * its result or exception back to the test's thread. Work offloaded from the loop must return to
 * it, a stop must end sleeps early, and a fake clock replaces real waiting. Latches and promises
 * fix the order of events between threads.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "runtime/fake_time.hpp"
#include "runtime/wait_all.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(Runtime, OffloadRunsOffTheLoopAndResumesWithTheResult) {
  runtime::Runtime rt({.threads = 1});
  std::thread::id loop_thread, work_thread;
  // The coroutine reaches its captures through the temporary closure, which lives until this
  // statement ends; that is enough because Block waits for the result.
  int got = rt.Block([&]() -> awaitable<int> {
    loop_thread = std::this_thread::get_id();
    int v = co_await rt.Offload([&] {
      work_thread = std::this_thread::get_id();
      return 41;
    });
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);  // back on the single loop thread
    co_return v + 1;
  }());
  EXPECT_EQ(got, 42);
  EXPECT_NE(loop_thread, work_thread);
}

TEST(Runtime, OffloadCarriesExceptionsAndVoid) {
  runtime::Runtime rt({.threads = 1});
  EXPECT_THROW(rt.Block(rt.Offload([]() -> int { throw std::runtime_error("boom"); })), std::runtime_error);
  bool ran = false;
  rt.Block(rt.Offload([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

// Two tasks stalled (an admin file that does not answer) must not hold up a third.
TEST(Runtime, BlockingExecutorGrowsWhenEveryThreadIsBusy) {
  runtime::Runtime rt({.threads = 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch stalled(2);
  for (int i = 0; i < 2; ++i)
    rt.blocking().Post([&stalled, released] {
      stalled.count_down();
      released.wait();
    });
  // Only now are two threads certainly occupied, so the third task has to get a thread of its own;
  // with a fixed pair the get() below would hang.
  stalled.wait();
  std::promise<int> third;
  rt.blocking().Post([&] { third.set_value(3); });
  EXPECT_EQ(third.get_future().get(), 3);
  EXPECT_GE(rt.blocking().threads(), 3u);
  // Kept until after the checks, since an earlier release could free a thread for the third task.
  release.set_value();
}

TEST(Runtime, StopCutsShortSleepsOfThreadsAndCoroutines) {
  auto rt = std::make_unique<runtime::Runtime>(runtime::Options{.threads = 1});
  std::promise<bool> thread_sleep, coro_sleep;
  std::latch asleep(2);
  std::thread sleeper([&] {
    asleep.count_down();
    thread_sleep.set_value(rt->Sleep(std::chrono::hours(24 * 7)));
  });
  boost::asio::co_spawn(
      rt->executor(),
      [&]() -> awaitable<void> {
        asleep.count_down();
        coro_sleep.set_value(co_await rt->sleeper().AsyncSleep(std::chrono::hours(1)));
      },
      boost::asio::detached);
  asleep.wait();
  auto coro_result = coro_sleep.get_future();
  // A stop between the count-down and the timer's start still ends the sleep at once.
  rt->Stop();
  EXPECT_FALSE(thread_sleep.get_future().get());
  sleeper.join();
  // A wait of zero allows no grace: by now the coroutine must already have ended.
  EXPECT_EQ(coro_result.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(coro_result.get());
  EXPECT_FALSE(rt->Sleep(1ms));  // after the stop, at once
}

TEST(Runtime, FakeTimeRecordsSleepsAndMovesTheClock) {
  auto fake = std::make_shared<runtime::FakeTime>();
  // One object is both clock and sleeper, so a sleep returns at once and moves the time that Now
  // reads, here by a week and two minutes.
  runtime::Runtime rt({.threads = 1, .clock = fake, .sleeper = fake});
  auto start = rt.clock().Now();
  EXPECT_TRUE(rt.Sleep(std::chrono::hours(24 * 7)));
  EXPECT_TRUE(rt.Block(rt.sleeper().AsyncSleep(120s)));
  EXPECT_EQ(rt.clock().Now() - start, std::chrono::hours(24 * 7) + 120s);
  EXPECT_EQ(fake->sleeps().size(), 2u);
}

// Many short tasks on several loop threads: the caller must resume only after the last has ended,
// and the waiting state must outlive every completion (this raced under the sanitizers before).
TEST(Runtime, WaitAllResumesAfterEveryTaskAndRethrowsTheFirstFailure) {
  runtime::Runtime rt({.threads = 2});
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> ended{0};
    std::vector<awaitable<void>> tasks;
    for (int i = 0; i < 8; ++i) {
      // The counter is a parameter, not a capture: the closure is gone before the coroutine runs,
      // while parameters are kept in the coroutine's frame.
      tasks.push_back([](std::atomic<int>& n) -> awaitable<void> {
        n.fetch_add(1);
        co_return;
      }(ended));
    }
    rt.Block(runtime::WaitAll(std::move(tasks)));
    ASSERT_EQ(ended.load(), 8);
  }

  std::atomic<int> ended{0};
  std::vector<awaitable<void>> tasks;
  // The co_return is never reached, but it makes this lambda a coroutine.
  tasks.push_back([]() -> awaitable<void> { throw std::runtime_error("first"); co_return; }());
  tasks.push_back([](std::atomic<int>& n) -> awaitable<void> {
    // The detour through the executor lets the other task fail first; the count of 1 below shows
    // that WaitAll still waited for this one.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    n.fetch_add(1);
  }(ended));
  EXPECT_THROW(rt.Block(runtime::WaitAll(std::move(tasks))), std::runtime_error);
  EXPECT_EQ(ended.load(), 1);
  rt.Block(runtime::WaitAll({}));  // nothing to wait for
}

}  // namespace
