// The agent's HTTPS server: one dual-stack listener, mutual TLS, HTTP/1.1 and HTTP/2 by ALPN, the
// peers' timeouts and limits, and a graceful shutdown that waits for requests in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "rest/handler.hpp"
#include "runtime/event.hpp"
#include "runtime/memory_budget.hpp"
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
  // Handlers running at once (each a relay holding an RPC connection); past it a request is answered
  // 503. 0: derived from the descriptor limit (InFlightCapFor).
  std::size_t max_in_flight = 0;
  // Request bodies held in memory at once, all connections together (each body is also capped by
  // max_body_bytes). A request whose body would go past it is answered 503 and its connection closed
  // (HTTP/1.1) or its stream answered 503 with the body dropped as it comes (HTTP/2).
  std::size_t body_budget_bytes = 256 << 20;
  // Called once the listener is open and the TLS context loaded, just before connections are taken.
  std::function<void()> on_serving;
};

// The bodies' budget is the runtime's shared kind (the RPC server and client draw on their own).
using runtime::BudgetCharge;
using runtime::MemoryBudget;

// The cap on handlers in flight for a descriptor limit: a quarter of what is left after a reserve of
// 64 for the process itself (listener, logs, the loop, OSTRA's client), at least 8. Over HTTP/1.1 a
// relay holds two descriptors (its client's connection and its RPC connection); the quarter leaves
// the rest for idle and new client connections, so relays alone can never exhaust the table.
std::size_t InFlightCapFor(std::uint64_t descriptor_limit);
// The same for this process's current RLIMIT_NOFILE.
std::size_t InFlightCapFromRlimit();

class HttpsServer {
 public:
  // Serves on the runtime's event loop; the runtime must outlive the server. A request that `prompt`
  // answers never reaches `handler`.
  HttpsServer(runtime::Runtime& rt, ServerOptions options, rest::Handler handler, rest::PromptAnswer prompt = nullptr);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Listens, checks the suite list for HTTP/2, loads the key pair (on the blocking executor: it
  // reads files), then serves until Shutdown and until every connection has closed. Runs on the
  // runtime's loop and holds no thread while it waits. At most one serve per server; whoever spawns
  // it keeps the server alive until it ends.
  // Ends with null after a Shutdown (also when Shutdown came first), otherwise with the error that
  // stopped it, in the peers' words ("listen tcp :8000: bind: address already in use").
  boost::asio::awaitable<base::Error> ServeTLS(TlsSettings tls, std::string cert_file, std::string key_file);

  // Stops listening, closes idle connections, asks HTTP/2 clients to go away, and waits without
  // a deadline until every connection has finished its requests and closed and the serve has ended.
  // Blocks its caller: from any thread but the loop's.
  void Shutdown();

  // The bound port once listening (0 before); for tests that listen on port 0.
  unsigned short port() const { return bound_port_.load(); }
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

  const ServerOptions& options() const { return options_; }
  const rest::Handler& handler() const { return handler_; }
  bool AnswerPromptly(const rest::Request& req, rest::Response& res) const { return prompt_ && prompt_(req, res); }

  // Admission of a handler: false past the cap on requests in flight (the request is then answered
  // with BusyReply and the start of the burst is logged). Every true is paired with LeaveHandler.
  bool EnterHandler();
  void LeaveHandler();
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
  std::size_t max_in_flight() const { return max_in_flight_; }
  static void BusyReply(rest::Response& res);
  MemoryBudget& body_budget() { return body_budget_; }

  // Connection bookkeeping (called by connections).
  void Register(const std::shared_ptr<Connection>& conn);
  void Unregister(Connection* conn);

 private:
  // What the serve does once listening, between its start and its end.
  boost::asio::awaitable<base::Error> ListenAndServe(const TlsSettings& tls, const std::string& cert_file,
                                                      const std::string& key_file);
  boost::asio::awaitable<void> Serve();
  // Until the stop has come and the last connection has gone.
  boost::asio::awaitable<void> Drained();

  runtime::Runtime& rt_;
  ServerOptions options_;
  rest::Handler handler_;
  rest::PromptAnswer prompt_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  tls::SslCtxPtr ctx_;

  std::size_t max_in_flight_;
  MemoryBudget body_budget_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> shutting_down_{false};
  std::atomic<unsigned short> bound_port_{0};
  std::mutex mu_;
  bool serving_ = false;           // a serve has started and not yet ended
  runtime::Event changed_;         // the stop came or the last connection went: the serve looks again
  runtime::Event served_;          // the serve has ended
  std::unordered_set<Connection*> conns_;
  std::chrono::steady_clock::time_point last_trim_{};
};

// A handler's place under the cap, held for as long as it runs.
class InFlightSlot {
 public:
  explicit InFlightSlot(HttpsServer& server) : server_(server), admitted_(server.EnterHandler()) {}
  ~InFlightSlot() {
    if (admitted_) server_.LeaveHandler();
  }
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;
  bool admitted() const { return admitted_; }

 private:
  HttpsServer& server_;
  bool admitted_;
};

}  // namespace hubward::server
