// Configuration updates one at a time, in the order they arrived, each run to its end once queued.
// The request that brought an update may be cancelled while the local services are being told (its
// client gone, its write timeout passed); an update abandoned half-way would leave the services, the
// local copy, the current record and the port disagreeing, and two updates run side by side could
// leave an older record in the copy than in the services.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/event.hpp"

namespace hubward {

class UpdateQueue {
 public:
  using Job = std::function<boost::asio::awaitable<void>()>;

  // Jobs run on tasks of their own on `ex`.
  explicit UpdateQueue(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  UpdateQueue(const UpdateQueue&) = delete;
  UpdateQueue& operator=(const UpdateQueue&) = delete;

  // Queues `job` at once, behind those already queued, and returns the wait for its end. Cancelling
  // the waiting coroutine reaches neither the job nor the wait: the caller answers once the job is
  // done, and a caller whose client has gone only loses its answer. The job must own what it uses.
  // An exception from a job is logged and ends only that job.
  boost::asio::awaitable<void> Run(Job job);

 private:
  struct Entry {
    Job job;
    std::shared_ptr<runtime::Event> done;  // set once the job has ended
  };
  static boost::asio::awaitable<void> Wait(std::shared_ptr<runtime::Event> done);
  boost::asio::awaitable<void> Drain();

  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  std::deque<Entry> queue_;
  bool draining_ = false;  // a Drain task is running and will take what is queued
};

}  // namespace hubward
