#include "runtime/time.hpp"

#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {
namespace asio = boost::asio;

void StopSignal::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool StopSignal::WaitFor(Duration d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return raised_; });
}

// The timers of coroutines asleep right now, so that a stop can cut them short.
struct SystemSleeper::Timers {
  std::mutex mu;
  bool interrupted = false;
  std::set<asio::steady_timer*> live;
};

SystemSleeper::SystemSleeper() : timers_(std::make_shared<Timers>()) {}
SystemSleeper::~SystemSleeper() = default;

bool SystemSleeper::Sleep(Duration d) { return stop_.WaitFor(d); }

asio::awaitable<bool> SystemSleeper::AsyncSleep(Duration d) {
  auto timers = timers_;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The wait is registered and started under the lock that Interrupt cancels under: a timer's cancel
  // reaches only a wait already started, so a stop falling between the two would otherwise be lost
  // and the sleep would run its whole length.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&](auto handler) {
        std::lock_guard lock(timers->mu);
        if (timers->interrupted) timer.expires_at(asio::steady_timer::time_point::min());
        timers->live.insert(&timer);
        timer.async_wait(std::move(handler));
      },
      token);
  std::lock_guard lock(timers->mu);
  timers->live.erase(&timer);
  co_return !ec && !timers->interrupted;
}

void SystemSleeper::Interrupt() {
  stop_.Raise();
  std::lock_guard lock(timers_->mu);
  timers_->interrupted = true;
  // Under the lock that keeps each timer registered, so none is destroyed meanwhile; the reactor
  // serialises the cancel with the wait's own completion.
  for (asio::steady_timer* t : timers_->live) t->cancel();
}

}  // namespace runtime
