// One runtime for a whole test binary, for tests that await library operations from plain test code.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <openssl/ssl.h>

#include "runtime/process.hpp"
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

// A process runner for a test's own runtime that starts nothing by itself: each run is answered by a
// function, called on the test runtime's blocking executor so that it may wait as a program would, or
// run a real program in the asked one's stead. The function may be replaced between runs.
class ScriptedProcesses final : public runtime::ProcessRunner {
 public:
  using Answer = std::function<runtime::ProcessResult(const runtime::ProcessSpec&)>;

  explicit ScriptedProcesses(Answer answer = {}) : answer_(std::move(answer)) {}

  void Set(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  boost::asio::awaitable<runtime::ProcessResult> Run(runtime::ProcessSpec job) override {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      answer = answer_;
    }
    auto call = [answer = std::move(answer), job = std::move(job)] { return answer(job); };
    co_return co_await TestRuntime().Offload(std::move(call));
  }

 private:
  std::mutex mu_;
  Answer answer_;
};

}  // namespace testsupport
