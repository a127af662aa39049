#pragma once

// Runs tasks at once on the caller's executor and resumes the caller when every one has ended.
//
// Boost 1.81's ranged parallel group reads its operation list after the last operation may
// already have completed on another loop thread and freed it; a channel with room for every
// completion has no such window: each task's end is one buffered send, never lost, never waited on.

#include <cstddef>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

// The first exception a task threw is rethrown once all have ended.
inline boost::asio::awaitable<void> WaitAll(std::vector<boost::asio::awaitable<void>> tasks) {
  namespace asio = boost::asio;
  if (tasks.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;
  // Shared with the senders: the last one may still be leaving the channel's lock when the
  // caller, resumed on another thread, returns.
  auto done = std::make_shared<Done>(ex, tasks.size());
  for (auto& task : tasks) {
    asio::co_spawn(ex, std::move(task), [done](std::exception_ptr failure) {
      // Never fails: the channel has room for every task and is not closed before all have sent.
      (void)done->try_send(boost::system::error_code{}, failure);
    });
  }
  std::exception_ptr first;
  for (std::size_t left = tasks.size(); left > 0; --left) {
    std::exception_ptr failure = co_await done->async_receive(asio::use_awaitable);
    if (failure && !first) first = failure;
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace runtime
