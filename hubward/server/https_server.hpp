// The agent's HTTPS server: one dual-stack listener, mutual TLS, HTTP/1.1 and HTTP/2 by ALPN, the
// peers' timeouts and limits, and a graceful shutdown that waits for requests in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "rest/handler.hpp"
#include "runtime/runtime.hpp"
#include "tls/context.hpp"

namespace hubward::server {

class Connection;

// The deployment's TLS settings: trusted issuers of client certificates and the TLS 1.2 suites.
using TlsSettings = tls::ServerSettings;

struct ServerOptions {
  std::string addr = ":8000";                          // ":" + port: every interface
  std::chrono::milliseconds read_timeout{30'000};      // a whole request; also the idle limit
  std::chrono::milliseconds write_timeout{60'000};     // from the request's start to the answer's end
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_body_bytes = 64 << 20;               // larger bodies get 413
};

class HttpsServer {
 public:
  // Serves on the runtime's event loop; the runtime must outlive the server.
  HttpsServer(runtime::Runtime& rt, ServerOptions options, rest::Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Listens, checks the suite list for HTTP/2, loads the key pair, then serves until Shutdown,
  // blocking the calling thread (never one of the event loop's).
  // Returns null after a Shutdown (also when Shutdown came first), otherwise the error that
  // stopped it, in the peers' words ("listen tcp :8000: bind: address already in use").
  base::Error ListenAndServeTLS(const TlsSettings& tls, const std::string& cert_file,
                                const std::string& key_file);

  // Stops listening, closes idle connections, asks HTTP/2 clients to go away, and waits without
  // a deadline until every connection has finished its requests and closed. Safe from any thread
  // but the server's own.
  void Shutdown();

  // The bound port once listening (0 before); for tests that listen on port 0.
  unsigned short port() const { return bound_port_.load(); }
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

  const ServerOptions& options() const { return options_; }
  const rest::Handler& handler() const { return handler_; }

  // Connection bookkeeping (called by connections).
  void Register(const std::shared_ptr<Connection>& conn);
  void Unregister(Connection* conn);

 private:
  void Serve();

  runtime::Runtime& rt_;
  ServerOptions options_;
  rest::Handler handler_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  tls::SslCtxPtr ctx_;

  std::atomic<bool> shutting_down_{false};
  std::atomic<unsigned short> bound_port_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
  std::unordered_set<Connection*> conns_;
  std::chrono::steady_clock::time_point last_trim_{};
};

}  // namespace hubward::server
