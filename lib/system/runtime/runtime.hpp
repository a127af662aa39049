// One program's runtime, owned by its main and handed to everything that needs it: the event loop
// and its threads, the blocking executor, the clock and the sleeper, the runner of child processes,
// the word to the service manager, and the one orderly stop.
// Nothing else in a program makes an event loop or a thread pool of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <variant>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/loop.hpp"
#include "runtime/process.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/service_manager.hpp"
#include "runtime/time.hpp"

namespace runtime {

struct Options {
  unsigned threads = 0;                // event-loop threads; 0: one per hardware thread
  std::shared_ptr<Clock> clock;        // default: the system's
  std::shared_ptr<Sleeper> sleeper;    // default: real waits, cut short by Stop
  std::shared_ptr<ProcessRunner> processes;  // default: ChildProcesses over `program_path`
  // PATH as main read it (unset reads as empty); kDefaultProgramPath when main gives none.
  std::string program_path{kDefaultProgramPath};
  std::string notify_socket;           // NOTIFY_SOCKET as main read it; empty: no service manager
  BlockingPool::Options blocking;
};

class Runtime {
 public:
  explicit Runtime(Options options = {});
  // Stops (if not yet) and joins the loop's threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  Loop loop() { return Loop(io_); }
  const Clock& clock() const { return *clock_; }
  Sleeper& sleeper() { return *sleeper_; }
  // Every program the process runs goes through this runner.
  ProcessRunner& processes() { return *processes_; }
  const ServiceManager& service_manager() const { return service_manager_; }
  BlockingPool& blocking() { return blocking_; }

  // Blocking waits for code on a blocking thread or on main; false when cut short by Stop.
  bool Sleep(Duration d) { return sleeper_->Sleep(d); }

  // Runs `f` on the blocking executor; the awaiting coroutine resumes on its own executor with the
  // result (or the exception) once `f` returns.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> Offload(F f);

  // Runs `op` on the loop and blocks the calling thread until it ends. Never from a loop thread.
  template <class T>
  T Block(boost::asio::awaitable<T> op);

  // A program run through the process runner, waited for from a thread outside the loop.
  ProcessResult RunProcess(ProcessSpec job) { return Block(processes_->Run(std::move(job))); }

  // The orderly stop, after the program's servers have shut down: waits end early, the blocking
  // executor takes no more tasks, the loop runs until it has no more work (tasks still suspended
  // after a short grace, such as a watch, are abandoned) and its threads are joined. Idempotent;
  // never from a loop thread.
  void Stop();
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Sleeper> sleeper_;
  std::shared_ptr<ProcessRunner> processes_;
  ServiceManager service_manager_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  static constexpr std::chrono::seconds kStopGrace{2};
  std::mutex mu_;
  std::condition_variable idle_;
  unsigned running_ = 0;  // loop threads still in run()
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::Offload(F f) {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  namespace asio = boost::asio;
  auto initiate = [this, f = std::move(f)](auto handler) mutable {
    // The handler is move-only and the pool's tasks are copyable functions: it travels by pointer.
    using H = decltype(handler);
    auto h = std::make_shared<H>(std::move(handler));
    auto task = [h, f = std::move(f)]() mutable {
      std::exception_ptr failure;
      Value value{};
      try {
        if constexpr (std::is_void_v<R>) f();
        else value = f();
      } catch (...) {
        failure = std::current_exception();
      }
      auto ex = asio::get_associated_executor(*h);
      asio::dispatch(ex, [h, failure, value = std::move(value)]() mutable { std::move(*h)(failure, std::move(value)); });
    };
    if (!blocking_.Post(std::move(task)))
      asio::dispatch(asio::get_associated_executor(*h), [h]() mutable {
        std::move(*h)(std::make_exception_ptr(std::runtime_error("runtime stopping")), Value{});
      });
  };
  Value v = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Value)>(
      std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(v);
}

template <class T>
T Runtime::Block(boost::asio::awaitable<T> op) {
  std::promise<T> done;
  auto result = done.get_future();
  auto body = [](boost::asio::awaitable<T> inner, std::promise<T>* p) -> boost::asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        p->set_value();
      } else {
        p->set_value(co_await std::move(inner));
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  };
  boost::asio::co_spawn(io_, body(std::move(op), &done), boost::asio::detached);
  return result.get();
}

}  // namespace runtime
