// The server end of the RPC transport, with the HTTP front Go's net/rpc puts before it: a CONNECT on
// the RPC path turns the connection into an RPC stream; "/debug/rpc" lists services, methods and call
// counts; any other request on the RPC path gets 405, other paths 404. On a stream, requests are read
// in order and each call runs as its own task; replies go out whole, one at a time per connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "rpc/request_reader.hpp"
#include "rpc/service.hpp"

namespace rpc {

using boost::asio::awaitable;

struct ServerOptions {
  std::size_t max_message_bytes = 64u << 20;  // a larger gob message ends its connection
};

class Server {
 public:
  explicit Server(ServerOptions opts = {});

  // Publishes a service. Refused as Go refuses it: a name already taken, or no methods.
  base::Error Register(Service svc);

  // Serves one accepted connection until the peer leaves or the stream breaks, and every call it
  // started has answered.
  awaitable<void> ServeConn(boost::asio::ip::tcp::socket sock);

  // Accepts connections until the acceptor is closed, each served on a task of its own on the
  // acceptor's executor (failed accepts are retried after a pause, as every server of ours does).
  awaitable<void> Accept(boost::asio::ip::tcp::acceptor& acceptor);

  // The HTML of the debug page.
  std::string DebugPage() const;

  std::shared_ptr<const ServiceMap> services() const;
  const ServerOptions& options() const { return opts_; }

 private:
  ServerOptions opts_;
  std::shared_ptr<ServiceMap> services_;
};

}  // namespace rpc
