// An in-process HTTPS server on a free loopback port with the test PKI, and the handler the tests
// talk to: /echo, /slow?ms=N (answers after N ms), /panic (throws), /binary; /prompt is answered
// before any handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/file.hpp"
#include "server/https_server.hpp"
#include "tls/certs.hpp"
#include "test_pki.hpp"

inline std::atomic<int> g_slow_finished{0};

// Counts the /slow requests that reached the handler, so that a test can wait until its request is
// in the handler's hands before it acts (a stop, for one).
class ArrivalCount {
 public:
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard lock(mu_);
    return n_;
  }
  // True once the count is above n; false if nothing arrived within the bound.
  bool WaitAbove(int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return n_ > n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};
inline ArrivalCount g_slow_started;

// /hold stands for a relay to a local service that never answers: it waits until it is cancelled.
// Started and ended (by cancellation, the only way it ends) are counted.
inline ArrivalCount g_hold_started;
inline ArrivalCount g_hold_ended;

// /prompt is answered at once, before any handler, the way the router answers a path it has no
// route for; the handler counts any request that reaches it.
inline std::atomic<int> g_handler_calls{0};
inline bool TestPrompt(const rest::Request& req, rest::Response& res) {
  if (req.path != "/prompt") return false;
  rest::HttpError(res, "answered at once", 404);
  return true;
}

inline boost::asio::awaitable<void> TestHandler(const rest::Request& req, rest::Response& res) {
  ++g_handler_calls;
  if (req.path == "/echo") {
    res.body = req.method + " " + req.path + " " + req.raw_query + " " + req.proto + " [" + req.body + "]";
  } else if (req.path == "/slow") {
    int ms = std::stoi(rest::FormValue(req, "ms"));
    g_slow_started.Add();
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
    boost::system::error_code ec;
    co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    res.body = "slow " + std::to_string(ms);
    ++g_slow_finished;
  } else if (req.path == "/hold") {
    struct Ended {
      ~Ended() { g_hold_ended.Add(); }
    } ended;
    g_hold_started.Add();
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                boost::asio::steady_timer::time_point::max());
    co_await t.async_wait(boost::asio::use_awaitable);
  } else if (req.path == "/panic") {
    throw std::runtime_error("boom");
  } else if (req.path == "/binary") {
    res.body = std::string("\x00\x01\x02", 3);
  } else {
    rest::HttpError(res, "404 page not found", 404);
  }
}

class TestServer {
 public:
  explicit TestServer(hubward::server::ServerOptions options = {}, std::vector<std::uint16_t> suites = {},
                      runtime::Options rt_options = {.threads = 2})
      : rt_(std::move(rt_options)) {
    options.addr = "127.0.0.1:0";
    server_ = std::make_shared<hubward::server::HttpsServer>(rt_, options, TestHandler, TestPrompt);
    const auto& pki = testpki::Get();
    auto ca = base::ReadFile(pki.ca_crt);
    hubward::server::TlsSettings tls;
    tls.client_cas = tls::ParseCertificates(*ca);
    tls.cipher_suites = std::move(suites);
    served_ = boost::asio::co_spawn(rt_.executor(), server_->ServeTLS(std::move(tls), pki.server_crt, pki.server_key),
                                    boost::asio::use_future);
    for (int i = 0; i < 500 && server_->port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~TestServer() { Stop(); }

  unsigned short port() const { return server_->port(); }
  hubward::server::HttpsServer& server() { return *server_; }
  runtime::Runtime& rt() { return rt_; }
  void Stop() {
    if (!served_.valid()) return;
    server_->Shutdown();
    result_ = served_.get();
  }
  base::Error result() const { return result_; }

 private:
  runtime::Runtime rt_;
  std::shared_ptr<hubward::server::HttpsServer> server_;
  std::future<base::Error> served_;
  base::Error result_;
};
