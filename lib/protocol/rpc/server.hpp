// The server end of the RPC transport, with the HTTP front Go's net/rpc puts before it: a CONNECT on
// the RPC path turns the connection into an RPC stream; "/debug/rpc" lists services, methods and call
// counts; any other request on the RPC path gets 405, other paths 404. On a stream, requests are read
// in order and each call runs as its own task; replies go out whole, one at a time per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "rpc/request_reader.hpp"
#include "rpc/service.hpp"
#include "runtime/memory_budget.hpp"

namespace rpc {

using boost::asio::awaitable;

struct ServerOptions {
  std::size_t max_message_bytes = 64u << 20;  // a larger gob message ends its connection
  // Bytes buffered for requests being read, all connections of the server together (each connection
  // holds what its buffer can take, up to one message). A connection whose next read would go past it
  // is closed: a few peers half-sending large messages cannot swell the process.
  std::size_t read_budget_bytes = 256u << 20;
  // From a connection's start (or the end of the previous answer on a kept-alive HTTP connection) to
  // the end of the request head, and of a plain HTTP request's body; past it the connection is closed.
  std::chrono::milliseconds head_timeout{30'000};
  // An RPC stream with no call running and no answer waiting is closed when no whole call has come
  // within this (bytes of a call that never completes do not count).
  std::chrono::milliseconds idle_timeout{30'000};
};

class Server {
 public:
  explicit Server(ServerOptions opts = {});

  // Publishes a service. Refused as Go refuses it: a name already taken, or no methods.
  base::Error Register(Service svc);

  // Serves one accepted connection (a socket on the loop's executor, not on a strand: the connection
  // makes its own, and its calls run beside it on the loop) until the peer leaves or the stream breaks, and every call it
  // started has answered.
  awaitable<void> ServeConn(boost::asio::ip::tcp::socket sock);

  // Accepts connections until the acceptor (on the loop's executor) is closed, each served on a task
  // of its own (failed accepts are retried after a pause, as every server of ours does).
  awaitable<void> Accept(boost::asio::ip::tcp::acceptor& acceptor);

  // The HTML of the debug page.
  std::string DebugPage() const;

  std::shared_ptr<const ServiceMap> services() const;
  const ServerOptions& options() const { return opts_; }
  // What connections now hold of the read budget.
  std::size_t read_bytes_held() const { return budget_->used(); }

 private:
  ServerOptions opts_;
  std::unique_ptr<std::mutex> services_mu_;  // guards the swap of services_ (registrations are rare)
  std::shared_ptr<ServiceMap> services_;
  std::shared_ptr<runtime::MemoryBudget> budget_;  // shared with the connections, which may outlive a call
};

}  // namespace rpc
