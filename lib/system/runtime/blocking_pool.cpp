#include "runtime/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <openssl/crypto.h>

#include "runtime/signals.hpp"

// Weak: a program whose own code uses no OpenSSL (selfprobe) does not load libcrypto for this one call;
// there the symbol is null and there is no per-thread state to give back.
#pragma weak OPENSSL_thread_stop

namespace runtime {

struct BlockingPool::State {
  Options options;
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable ended;  // a thread has gone
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0, idle = 0;
  bool stopping = false;
};

namespace {

thread_local bool on_pool_thread = false;

void Worker(std::shared_ptr<BlockingPool::State> s) {
  BlockSigpipe();
  on_pool_thread = true;
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->queue.empty()) {
      ++s->idle;
      bool woke = s->cv.wait_for(lock, s->options.idle_exit, [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!woke || s->queue.empty()) break;
    }
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task captured goes before the thread counts as idle
    lock.lock();
  }
  // Tasks use OpenSSL (the outbound client, the directory): its per-thread state goes now, not
  // whenever the thread's exit handlers run, which may be after the process has begun to end.
  lock.unlock();
  if (&OPENSSL_thread_stop != nullptr) OPENSSL_thread_stop();
  lock.lock();
  --s->threads;
  s->ended.notify_all();
}

}  // namespace

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}
BlockingPool::BlockingPool(Options options) : state_(std::make_shared<State>()) { state_->options = options; }
BlockingPool::~BlockingPool() { Stop(); }

bool BlockingPool::Post(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(task));
  if (state_->idle >= state_->queue.size() || state_->threads >= state_->options.max_threads) {
    lock.unlock();
    state_->cv.notify_one();
    return true;
  }
  ++state_->threads;
  lock.unlock();
  std::thread(Worker, state_).detach();
  return true;
}

void BlockingPool::Stop() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
  // Idle threads leave at once; a moment is given to those finishing a task, none to a task that
  // is stuck (or to the caller's own thread).
  const std::size_t own = on_pool_thread ? 1 : 0;
  state_->ended.wait_for(lock, std::chrono::seconds(2), [&] { return state_->threads <= own; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

std::size_t BlockingPool::idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

}  // namespace runtime
