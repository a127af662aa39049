// One accepted client connection: the TLS handshake with its deadline, then HTTP/1.1 or HTTP/2 as
// ALPN chose, with the read and write deadlines enforced by one watchdog timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tls/stream.hpp"

namespace hubward::server {

class HttpsServer;
class Http1Session;
class Http2Session;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(HttpsServer& server, boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  ~Connection();

  void Start();
  // Runs on the connection's strand when the server shuts down.
  void OnShutdown();

  HttpsServer& server() { return server_; }
  tls::Stream& tls() { return tls_; }
  const std::string& remote_addr() const { return remote_addr_; }
  boost::asio::any_io_executor executor() { return tls_.socket().get_executor(); }

  // Deadlines of the watchdog; Clock::time_point::max() clears one. When the read deadline passes
  // `on_read_deadline` runs (the connection is aborted when it is empty); when the write deadline
  // passes the connection is aborted; `on_tick` runs every `tick` while set.
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);
  void SetTick(Clock::duration tick, std::function<void(Clock::time_point)> on_tick);
  std::function<void()> on_read_deadline;

 private:
  boost::asio::awaitable<void> Run();
  void ArmWatchdog();
  void OnWatchdog();
  void Rearm(Clock::time_point t);

  HttpsServer& server_;
  tls::Stream tls_;
  std::string remote_addr_;
  boost::asio::steady_timer timer_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
  Clock::time_point next_tick_ = Clock::time_point::max();
  Clock::duration tick_{};
  std::function<void(Clock::time_point)> on_tick_;
  bool finished_ = false;
  // The protocol ALPN chose, once the handshake is done; neither before.
  std::unique_ptr<Http1Session> h1_;
  std::shared_ptr<Http2Session> h2_;
};

}  // namespace hubward::server
