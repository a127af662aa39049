#include "update_queue.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "clog/clog.hpp"

namespace hubward {

namespace asio = boost::asio;

// Not a coroutine: the job is queued by the call itself, so even a caller cancelled before it first
// waits has its update run.
asio::awaitable<void> UpdateQueue::Run(Job job) {
  auto done = std::make_shared<runtime::Event>();
  bool start = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(job), done});
    start = !draining_;
    draining_ = true;
  }
  // Detached, without a cancellation slot: nothing of the request reaches the jobs.
  if (start) asio::co_spawn(ex_, Drain(), asio::detached);
  return Wait(std::move(done));
}

asio::awaitable<void> UpdateQueue::Wait(std::shared_ptr<runtime::Event> done) {
  // A cancelled coroutine would throw at its next wait; this one waits on regardless: a cancellation
  // ends one wait on the event early, and it waits again until the job has ended.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!co_await done->Wait()) {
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
    entry.done->Set();
  }
}

}  // namespace hubward
