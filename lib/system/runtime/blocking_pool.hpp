// Threads for work that blocks (the admin files, waits on the outbound clients, ZooKeeper calls, a probe
// that waits): a thread is started whenever a task finds none idle, so one stalled task never holds
// up the next; threads idle for a while end. Above `max_threads` tasks wait their turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace runtime {

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds idle_exit{30'000};
  };
  BlockingPool();
  explicit BlockingPool(Options options);
  // Stops taking tasks; tasks already queued still run. Waits up to 2 s for the threads to end (a
  // task stuck in a system call does not hold the destructor longer).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False once the pool is stopping (the task is dropped).
  bool Post(std::function<void()> task);
  void Stop();

  std::size_t threads() const;  // alive now
  std::size_t idle() const;     // of those, waiting for a task

  struct State;  // shared with the threads, which may outlive the pool

 private:
  std::shared_ptr<State> state_;
};

}  // namespace runtime
