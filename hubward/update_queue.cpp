#include "update_queue.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clog/clog.hpp"

namespace hubward {

namespace asio = boost::asio;

// The caller's side of one job: told on the caller's own executor, so `done` needs no lock.
struct UpdateQueue::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  bool done = false;
};

// Not a coroutine: the job is queued by the call itself, so even a caller cancelled before it first
// waits has its update run.
asio::awaitable<void> UpdateQueue::Run(const asio::any_io_executor& waiter_ex, Job job) {
  auto waiter = std::make_shared<Waiter>(waiter_ex);
  bool start = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(job), waiter});
    start = !draining_;
    draining_ = true;
  }
  // Detached, without a cancellation slot: nothing of the request reaches the jobs.
  if (start) asio::co_spawn(ex_, Drain(), asio::detached);
  return Wait(std::move(waiter));
}

asio::awaitable<void> UpdateQueue::Wait(std::shared_ptr<Waiter> waiter) {
  // A cancelled coroutine would throw at its next wait; this one waits on regardless, and its wait
  // is bound to no cancellation slot.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!waiter->done) {
    boost::system::error_code ignored;
    co_await waiter->wake.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ignored)));
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
}

asio::awaitable<void> UpdateQueue::Drain() {
  for (;;) {
    Entry entry;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        draining_ = false;
        co_return;
      }
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      co_await entry.job();
    } catch (const std::exception& e) {
      clog::Errorf("Configuration update ended early: %s", e.what());
    }
    auto waiter = std::move(entry.waiter);
    asio::post(waiter->wake.get_executor(), [waiter] {
      waiter->done = true;
      waiter->wake.cancel();
    });
  }
}

}  // namespace hubward
