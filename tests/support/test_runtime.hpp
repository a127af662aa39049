// One runtime for a whole test binary, for tests that await library operations from plain test code.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace testsupport {

inline runtime::Runtime& TestRuntime() {
  static runtime::Runtime rt({.threads = 2});
  return rt;
}

template <class T>
T RunBlocking(boost::asio::awaitable<T> op) {
  return TestRuntime().Block(std::move(op));
}

}  // namespace testsupport
