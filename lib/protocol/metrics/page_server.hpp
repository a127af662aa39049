// The metrics page over plain HTTP/1.1 on a loopback address: GET /metrics answers the page, any
// other request 404. It has no authentication, so it listens on 127.0.0.1 only, and it is kept
// cheap to abuse: a few connections at once (more are closed at once), one small request each
// (header limit, no body), a short deadline for the whole exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.hpp"
#include "metrics/metrics.hpp"

namespace metrics {

struct PageOptions {
  std::uint16_t port = 0;
  std::size_t max_connections = 4;
  std::size_t header_limit = 4096;
  std::chrono::milliseconds timeout{5000};
};

class PageServer {
 public:
  // Listens on 127.0.0.1:port and serves on `ex` until Stop or the executor's end. A listen
  // failure is logged once at error level and returned; the caller carries on without a page.
  static base::Result<std::shared_ptr<PageServer>> Start(const boost::asio::any_io_executor& ex,
                                                         const Registry& registry, PageOptions options);
  // The port actually bound (port 0 asks for any).
  std::uint16_t port() const;
  void Stop();

  struct State;
  explicit PageServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The program's page: `registry` (which must outlive the serving) with the process start time, on
// 127.0.0.1:port. A port that cannot be bound is logged once and the program carries on without a page.
void ServeProcessPage(const boost::asio::any_io_executor& ex, Registry& registry, std::uint16_t port);

}  // namespace metrics
