// Time as the programs see it: a clock to read and a sleeper to wait on. The Parts' waits run from
// seconds to a week; tests hand in their own clock and sleeper (fake_time.hpp) to prove them at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace runtime {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic: for elapsed times and schedules.
  virtual TimePoint Now() const = 0;
  // Wall time: for what is shown to people and written into records.
  virtual std::chrono::system_clock::time_point Wall() const = 0;
};

// Waits that end early, with false, once the program is stopping.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks the calling thread (never an event-loop thread).
  virtual bool Sleep(Duration d) = 0;
  // Suspends the awaiting coroutine without holding a thread.
  virtual boost::asio::awaitable<bool> AsyncSleep(Duration d) = 0;
  // The program is stopping: every wait in progress ends, later ones end at once.
  virtual void Interrupt() = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point Wall() const override { return std::chrono::system_clock::now(); }
};

// The one stop of a program: set once, seen by every waiter.
class StopSignal {
 public:
  void Raise();
  bool raised() const;
  // Waits up to d; true when the time passed, false when the stop came first.
  bool WaitFor(Duration d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// Real waits: a condition for threads, a timer for coroutines, both cut short by the stop.
class SystemSleeper final : public Sleeper {
 public:
  SystemSleeper();
  ~SystemSleeper() override;
  bool Sleep(Duration d) override;
  boost::asio::awaitable<bool> AsyncSleep(Duration d) override;
  void Interrupt() override;

 private:
  struct Timers;
  StopSignal stop_;
  std::shared_ptr<Timers> timers_;
};

}  // namespace runtime
