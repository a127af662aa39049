// A clock and sleeper for tests: every sleep returns at once, moves the clock on by its length and
// is recorded, so a schedule of minutes to a week is proven without waiting.
#pragma once

#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/time.hpp"

namespace runtime {

class FakeTime final : public Clock, public Sleeper {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return TimePoint{} + elapsed_;
  }
  std::chrono::system_clock::time_point Wall() const override {
    std::lock_guard lock(mu_);
    return std::chrono::system_clock::time_point{} + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }
  bool Sleep(Duration d) override {
    std::lock_guard lock(mu_);
    if (interrupted_) return false;
    sleeps_.push_back(d);
    elapsed_ += d;
    return true;
  }
  boost::asio::awaitable<bool> AsyncSleep(Duration d) override { co_return Sleep(d); }
  void Interrupt() override {
    std::lock_guard lock(mu_);
    interrupted_ = true;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    elapsed_ += d;
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  Duration elapsed_{};
  std::vector<Duration> sleeps_;
  bool interrupted_ = false;
};

}  // namespace runtime
