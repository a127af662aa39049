#include "runtime/runtime.hpp"

#include "runtime/signals.hpp"

namespace runtime {

Runtime::Runtime(Options options)
    : work_(boost::asio::make_work_guard(io_)),
      clock_(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>()),
      sleeper_(options.sleeper ? std::move(options.sleeper) : std::make_shared<SystemSleeper>()),
      processes_(options.processes ? std::move(options.processes)
                                   : std::make_shared<ChildProcesses>(std::move(options.program_path))),
      service_manager_(std::move(options.notify_socket)),
      blocking_(options.blocking) {
  unsigned n = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(n);
  running_ = n;
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] {
    BlockSigpipe();
    io_.run();
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  });
}

Runtime::~Runtime() { Stop(); }

void Runtime::Stop() {
  if (stopping_.exchange(true, std::memory_order_acq_rel)) {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    return;
  }
  sleeper_->Interrupt();
  blocking_.Stop();
  work_.reset();
  // The loop ends by itself once the cut-short waits have resumed their tasks and those have run
  // out of work; a task still suspended on the network (a watch, say) would keep it alive for ever,
  // so after a grace period it is abandoned.
  {
    std::unique_lock lock(mu_);
    if (!idle_.wait_for(lock, kStopGrace, [this] { return running_ == 0; })) io_.stop();
  }
  for (auto& t : threads_) t.join();
}

}  // namespace runtime
