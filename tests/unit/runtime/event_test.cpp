#include "runtime/event.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "runtime/wait_all.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

// Lets the loop run what is ready (the waiters start waiting) before the test goes on.
awaitable<void> Yield() {
  asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Event, SetWakesEveryWaiterAndLatchesUntilReset) {
  runtime::Runtime rt({.threads = 2});
  runtime::Event ev;
  rt.Block([&]() -> awaitable<void> {
    std::vector<awaitable<void>> waits;
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i)
      waits.push_back([](runtime::Event& e, std::atomic<int>& n) -> awaitable<void> {
        if (co_await e.Wait()) ++n;
      }(ev, woken));
    // Set from a thread of neither the waiters nor the loop.
    std::thread setter([&] {
      std::this_thread::sleep_for(20ms);
      ev.Set();
    });
    co_await runtime::WaitAll(std::move(waits));
    setter.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_TRUE(co_await ev.Wait());  // still set: at once
    ev.Reset();
    EXPECT_FALSE(ev.is_set());
  }());
}

TEST(Event, WaitEndsFalseWhenCancelled) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Runtime rt({.threads = 1});
  struct Case {
    const char* name;
    void (*end)(runtime::Event&, std::unique_ptr<runtime::Event>&);
  };
  const Case cases[] = {
      {"Cancel", [](runtime::Event& e, std::unique_ptr<runtime::Event>&) { e.Cancel(); }},
      {"destroyed", [](runtime::Event&, std::unique_ptr<runtime::Event>& owner) { owner.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = std::make_unique<runtime::Event>();
    runtime::Event& ev = *owner;
    bool got = true;
    rt.Block([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [&]() -> awaitable<void> {
        co_await Yield();
        c.end(ev, owner);
      }, asio::detached);
      got = co_await ev.Wait();
    }());
    EXPECT_FALSE(got);
  }

  // The awaiting operation's own cancellation: the other side of `||` finishes first. The event
  // forgets the wait, so a later Set resumes nothing twice.
  runtime::Event ev;
  auto winner = rt.Block([&]() -> awaitable<std::size_t> {
    auto r = co_await (ev.Wait() || Yield());
    co_return r.index();
  }());
  EXPECT_EQ(winner, 1u);
  ev.Set();
  EXPECT_TRUE(rt.Block(ev.Wait()));
}

// A waiter that leaves by its own cancellation is taken out of the queue wherever it stands (first,
// in the middle, last); the others, and a waiter that starts after it left, are still woken by Set.
TEST(Event, WaiterLeavingOutOfTurnLeavesTheOthersQueued) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Runtime rt({.threads = 1});
  for (int leaving = 0; leaving < 3; ++leaving) {
    SCOPED_TRACE(leaving);
    runtime::Event ev;
    std::array<runtime::Event, 4> leave;  // leave[i] ends waiter i's wait through its `||`
    std::vector<int> ended(4, -1);        // per waiter: 0 woken by the event, 1 left
    rt.Block([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto wait = [&](int i) -> awaitable<void> {
        auto r = co_await (ev.Wait() || leave[i].Wait());
        ended[i] = static_cast<int>(r.index());
      };
      for (int i = 0; i < 3; ++i) asio::co_spawn(ex, wait(i), asio::detached);
      co_await Yield();
      leave[leaving].Set();
      co_await Yield();
      asio::co_spawn(ex, wait(3), asio::detached);
      co_await Yield();
      ev.Set();
      co_await Yield();
    }());
    std::vector<int> want(4, 0);
    want[leaving] = 1;
    EXPECT_EQ(ended, want);
  }
}

TEST(Event, WaiterResumesOnItsOwnStrand) {
  runtime::Runtime rt({.threads = 2});
  runtime::Event ev;
  auto strand = rt.loop().MakeStrand();
  bool on_strand = false;
  auto done = asio::co_spawn(strand, [&]() -> awaitable<void> {
    co_await ev.Wait();
    on_strand = strand.running_in_this_thread();
  }, asio::use_future);
  std::this_thread::sleep_for(20ms);
  ev.Set();
  done.get();
  EXPECT_TRUE(on_strand);
  EXPECT_FALSE(rt.loop().OnLoopThread());
  EXPECT_TRUE(rt.Block([&]() -> awaitable<bool> { co_return rt.loop().OnLoopThread(); }()));
}

}  // namespace
