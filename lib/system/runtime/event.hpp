// A flag coroutines wait on. Set wakes every wait in progress, and a wait started while it is set
// returns at once, until Reset. Safe to use from any thread; each waiter resumes on its own executor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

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
  // One wait in progress. It lives in the frame of the waiting coroutine, so that waiting allocates
  // nothing of its own: the event links it in a list and unlinks it (under the lock) before it
  // completes it, after which only the resumed waiter touches it again.
  struct Waiter {
    // A wait is always awaited, so its completion is the awaiting coroutine's own, of a known type.
    using Handler = boost::asio::async_result<boost::asio::use_awaitable_t<>, void(bool)>::handler_type;
    std::uint64_t id = 0;
    Waiter* next = nullptr;
    // Where the waiter resumes. Its loop needs no work counted for the wait: the waiting coroutine's
    // spawn already counts it until the coroutine ends.
    boost::asio::any_io_executor ex;
    boost::asio::cancellation_slot slot;
    std::optional<Handler> handler;
  };
  // Waiters in the order they started waiting.
  struct Queue {
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
  };
  // Apart from the event: a waiter's cancellation handler may still be called after the event is
  // gone (until the waiter has resumed), and then finds nothing to do.
  struct State {
    std::mutex mu;
    bool set = false;
    std::uint64_t next_id = 0;
    Queue waiters;
  };
  void Enqueue(Waiter& w);
  static void Drop(const std::weak_ptr<State>& state, std::uint64_t id);
  static void Complete(Waiter& w, bool set);
  static void CompleteAll(Waiter* first, bool set);
  Waiter* TakeWaiters();

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline boost::asio::awaitable<bool> Event::Wait() {
  namespace asio = boost::asio;
  if (is_set()) co_return true;
  Waiter w;  // in this frame until the wait is over
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      [this, &w](Waiter::Handler handler) {
        w.ex = asio::get_associated_executor(handler);
        w.slot = asio::get_associated_cancellation_slot(handler);
        w.handler.emplace(std::move(handler));
        Enqueue(w);
      },
      asio::use_awaitable);
}

}  // namespace runtime
