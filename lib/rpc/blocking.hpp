// Runs an awaitable to completion on a private event loop, blocking the calling thread: for callers
// outside any coroutine (tests, start-up code). Coroutine callers await the operation directly.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace rpc {

template <class T>
T RunBlocking(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  // Results need not be default-constructible: the value is stored from inside the coroutine.
  auto body = [](boost::asio::awaitable<T> inner, std::optional<T>* dst) -> boost::asio::awaitable<void> {
    dst->emplace(co_await std::move(inner));
  };
  boost::asio::co_spawn(io, body(std::move(op), &out), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void RunBlocking(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace rpc
