// Test helpers: a raw TCP peer with blocking sockets (to play a misbehaving server or client byte by
// byte), gob bytes built with the real encoder, an RPC server running on its own thread, and one call
// through our client.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "gob/gob.hpp"
#include "net/listen.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "rpc/wire.hpp"
#include "test_records.hpp"
#include "test_runtime.hpp"

namespace rpctest {

namespace asio = boost::asio;
using asio::ip::tcp;

// Gob bytes of `values` as one stream would carry them.
template <class... T>
std::string Gob(const T&... values) {
  base::gob::Encoder enc;
  std::string out;
  (enc.Encode(values, out), ...);
  return out;
}

// Reads from a blocking socket until `n` bytes, end of stream or the timeout; returns what came.
// (Plain recv: Asio's synchronous reads wait out SO_RCVTIMEO by polling.)
inline std::string ReadUpTo(tcp::socket& s, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = ::recv(s.native_handle(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// True when the peer has closed: a read sees end of stream (or a reset) within the timeout.
inline bool ClosedByPeer(tcp::socket& s, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    ssize_t got = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0) return false;  // timed out
  }
}

// A one-connection raw server on an ephemeral port; `script` runs on its own thread with the
// accepted socket.
class RawServer {
 public:
  explicit RawServer(std::function<void(tcp::socket&)> script)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script)] {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (!ec) script(s);
    });
  }
  ~RawServer() { Join(); }
  // Waits for the script to finish; its results may be read after this.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::thread thread_;
};

// Our RPC server on 127.0.0.1, on an io_context with `threads` threads.
class LiveServer {
 public:
  LiveServer(rpc::Server& server, int threads = 1) {
    auto acc = net::Listen(io_.get_executor(), "127.0.0.1:0");
    acceptor_ = std::make_unique<tcp::acceptor>(std::move(*acc));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_, server.Accept(*acceptor_), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LiveServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  asio::io_context& io() { return io_; }

  // A connected blocking socket that has done the CONNECT handshake.
  tcp::socket Connect(bool handshake = true) {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    if (handshake) {
      asio::write(s, asio::buffer(std::string("CONNECT /_goRPC_ HTTP/1.0\n\n")));
      ReadUpTo(s, 34);
    }
    return s;
  }

 private:
  asio::io_context io_, client_io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::uint16_t port_;
  std::vector<std::thread> threads_;
};

// One call through our client on a connection of its own: the reply, or the dial's or the call's error.
inline base::Result<Reply> CallOverClient(std::uint16_t port, std::string method, Args args) {
  return testsupport::RunBlocking(
      [](std::uint16_t port, std::string method, Args args) -> rpc::awaitable<base::Result<Reply>> {
        runtime::MemoryBudget replies{rpc::kDefaultReplyBudget};
        auto c = co_await rpc::Client::DialHTTP(replies, "127.0.0.1", port);
        if (!c.ok()) co_return c.error();
        Reply reply;
        if (auto err = co_await c->Call(method, args, reply)) co_return err;
        co_return reply;
      }(port, std::move(method), args));
}

}  // namespace rpctest
