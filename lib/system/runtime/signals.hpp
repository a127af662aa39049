// Signals: the masks of the runtime's own threads, and the signals a program acts on, delivered on
// its loop rather than in a handler that may interrupt anything.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

// OpenSSL writes to sockets with write(): a peer that went away would raise SIGPIPE and
// end the process. Blocked on every thread of ours, the signal stays pending and the write fails with
// EPIPE instead; children get a clean mask from the process runner.
inline void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace detail {

// The loop's signal handling installs its handler without SA_RESTART: a signal landing on a thread in
// a blocking call (a read, the directory client's, a child's wait) would fail that call with EINTR.
// Such calls are restarted instead, as with a handler of our own.
inline void RestartInterruptedCalls(int signo) {
  struct sigaction action {};
  if (::sigaction(signo, nullptr, &action) == 0 && (action.sa_flags & SA_RESTART) == 0) {
    action.sa_flags |= SA_RESTART;
    (void)::sigaction(signo, &action, nullptr);
  }
}

}  // namespace detail

// SIGINT and SIGTERM, caught from construction for as long as the object lives: until then both keep
// their default action (the process ends); from then on the first one ends Wait and later ones are
// absorbed, so that a second signal cannot cut an orderly stop short. System calls they interrupt
// are restarted.
class StopSignals {
 public:
  explicit StopSignals(const boost::asio::any_io_executor& ex) : set_(ex) {
    for (int signo : {SIGINT, SIGTERM}) {
      set_.add(signo);
      detail::RestartInterruptedCalls(signo);
    }
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The number of the first signal received. Once only.
  boost::asio::awaitable<int> Wait() { co_return co_await set_.async_wait(boost::asio::use_awaitable); }

 private:
  boost::asio::signal_set set_;
};

// Calls `action` on the loop at each delivery of `signo`, from construction until Stop. The signal
// stays caught (a later one does nothing) until the object is destroyed: its default action does not
// come back while the program winds down.
class SignalHandler {
 public:
  SignalHandler(const boost::asio::any_io_executor& ex, int signo, std::function<void()> action)
      : state_(std::make_shared<State>(ex)) {
    state_->set.add(signo);
    detail::RestartInterruptedCalls(signo);
    boost::asio::co_spawn(state_->strand, Deliver(state_, std::move(action)), boost::asio::detached);
  }
  SignalHandler(SignalHandler&&) = default;
  SignalHandler& operator=(SignalHandler&&) = default;
  ~SignalHandler() {
    if (state_) Stop();
  }

  // No call of the action starts after this one's turn on the loop; one already running ends first.
  // The pending wait is given up, so that it does not hold the loop's orderly stop.
  void Stop() {
    boost::asio::post(state_->strand, [state = state_] {
      state->stopped = true;
      state->set.cancel();
    });
  }

 private:
  // The wait, the action and the stop take turns on one strand: the set is never used from two
  // threads at once.
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : strand(boost::asio::make_strand(ex)), set(strand) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::signal_set set;
    bool stopped = false;
  };

  static boost::asio::awaitable<void> Deliver(std::shared_ptr<State> state, std::function<void()> action) {
    while (!state->stopped) {
      boost::system::error_code ec;
      co_await state->set.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || state->stopped) co_return;
      action();
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace runtime
