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

  // Accepts connections until the acceptor fails or is closed, each served on a task of its own on
  // the acceptor's executor.
  awaitable<void> Accept(boost::asio::ip::tcp::acceptor& acceptor);

  // The HTML of the debug page.
  std::string DebugPage() const;

  std::shared_ptr<const ServiceMap> services() const;
  const ServerOptions& options() const { return opts_; }

 private:
  ServerOptions opts_;
  std::shared_ptr<ServiceMap> services_;
};

// Opens a listening socket as Go's net.Listen("tcp", address) does (":65301" is every local
// address); the error reads "listen tcp :65301: bind: address already in use".
base::Result<boost::asio::ip::tcp::acceptor> Listen(const boost::asio::any_io_executor& ex, std::string_view address);

}  // namespace rpc
