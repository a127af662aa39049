// One runtime for a whole test binary, for tests that await library operations from plain test code.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <openssl/ssl.h>

#include "runtime/runtime.hpp"

namespace testsupport {

inline runtime::Runtime& TestRuntime() {
  // OpenSSL keeps state per thread and frees it as each thread ends, until its own exit handler has
  // run. Initialising it first puts that handler after this runtime's destructor, so the runtime's
  // threads end (and hand their TLS state back) while OpenSSL can still take it.
  static const bool openssl_first = OPENSSL_init_ssl(0, nullptr) == 1;
  static runtime::Runtime rt({.threads = 2});
  (void)openssl_first;
  return rt;
}

template <class T>
T RunBlocking(boost::asio::awaitable<T> op) {
  return TestRuntime().Block(std::move(op));
}

}  // namespace testsupport
