// Blocking jobs that must not overlap, run one at a time in the order they asked, each on the
// runtime's blocking executor. A job waiting for its turn is a suspended coroutine: it holds no
// thread and no lock while the running one does its I/O.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/event.hpp"
#include "runtime/runtime.hpp"

namespace runtime {

class Turn {
 public:
  explicit Turn(Runtime& rt) : rt_(rt) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Waits for the turn, runs `f` through the runtime's Offload and hands the turn on, also when `f`
  // throws. Throws when the wait is cancelled before the turn came, and as Offload does.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> Run(F f);

 private:
  struct Release {
    Turn* turn;
    ~Release() { turn->Give(); }
  };

  boost::asio::awaitable<void> Take();
  void Give();

  Runtime& rt_;
  std::mutex mu_;  // guards only the two below, never held across a wait
  bool busy_ = false;
  std::deque<std::shared_ptr<Event>> waiting_;  // set when handed the turn
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Turn::Run(F f) {
  co_await Take();
  Release release{this};
  co_return co_await rt_.Offload(std::move(f));
}

inline boost::asio::awaitable<void> Turn::Take() {
  auto handed = std::make_shared<Event>();
  {
    std::lock_guard lock(mu_);
    if (!busy_) {
      busy_ = true;
      co_return;
    }
    waiting_.push_back(handed);
  }
  if (co_await handed->Wait()) co_return;
  // The wait was cancelled. The turn may have been handed over meanwhile: then it goes on.
  bool was_handed = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find(waiting_.begin(), waiting_.end(), handed);
    if (it != waiting_.end()) waiting_.erase(it);
    else was_handed = true;
  }
  if (was_handed) Give();
  throw std::runtime_error("wait for the turn cancelled");
}

inline void Turn::Give() {
  std::shared_ptr<Event> next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next->Set();
}

}  // namespace runtime
