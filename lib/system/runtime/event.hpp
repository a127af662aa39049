// A flag coroutines wait on. Set wakes every wait in progress, and a wait started while it is set
// returns at once, until Reset. Safe to use from any thread; each waiter resumes on its own executor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

class Event {
 public:
  Event() = default;
  // Waits still in progress end with false.
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool is_set() const;

  // True once the event is set; false when the wait was cancelled: by the awaiting operation's own
  // cancellation (a stop, the other side of a `||` finishing first) or by Cancel.
  boost::asio::awaitable<bool> Wait();

  // Ends the waits now in progress with false; the event itself stays as it is.
  void Cancel();

 private:
  struct Waiter {
    std::uint64_t id = 0;
    boost::asio::any_io_executor work;  // keeps the waiter's loop running, as a pending timer would
    boost::asio::cancellation_slot slot;
    // Behind a pointer: Boost 1.81's erased handler takes any lvalue of itself as a new handler to
    // wrap, so a copy attempted anywhere would nest it without end.
    std::unique_ptr<boost::asio::any_completion_handler<void(bool)>> handler;
  };
  // Apart from the event: a waiter's cancellation handler may still be called after the event is
  // gone (until the waiter has resumed), and then finds nothing to do.
  struct State {
    std::mutex mu;
    bool set = false;
    std::uint64_t next_id = 0;
    std::vector<Waiter> waiters;
  };
  void Enqueue(Waiter w);
  static void Drop(const std::weak_ptr<State>& state, std::uint64_t id);
  static void Complete(Waiter w, bool set);
  std::vector<Waiter> TakeWaiters();

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline boost::asio::awaitable<bool> Event::Wait() {
  namespace asio = boost::asio;
  if (is_set()) co_return true;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      [this](auto handler) {
        Waiter w;
        w.work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        w.slot = asio::get_associated_cancellation_slot(handler);
        w.handler = std::make_unique<asio::any_completion_handler<void(bool)>>(std::move(handler));
        Enqueue(std::move(w));
      },
      asio::use_awaitable);
}

}  // namespace runtime
