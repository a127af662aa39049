// Listening and accepting, the same for every server of the programs.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.hpp"

namespace net {

// A listening socket as the peers' net.Listen("tcp", address) opens it: ":8000" is every address of
// both families, "localhost:65301", "127.0.0.1:65301" and "[::1]:65301" one; the port is a number or
// a service name. Errors read as the peers' ("listen tcp :8000: bind: address already in use",
// "listen tcp: address 99999: invalid port").
base::Result<boost::asio::ip::tcp::acceptor> Listen(const boost::asio::any_io_executor& ex, std::string_view address);

struct AcceptOptions {
  // Told of each failed accept that is retried, with the pause before the retry.
  std::function<void(const boost::system::error_code&, std::chrono::milliseconds)> on_retry;
  // Checked after each accept: true ends the loop (the socket just accepted is closed).
  std::function<bool()> stopping;
  // Where each accepted connection runs. Default: a strand of its own over the acceptor's executor,
  // which must then be the loop's own executor, not a strand (strands nested in the listener's would
  // put every connection behind it).
  std::function<boost::asio::any_io_executor()> connection_executor;
};

// Accepts until the acceptor is closed, handing each connection (on its own executor, see above) to
// `serve`. A failed accept (descriptors or buffers exhausted, say) is retried after a pause that
// doubles from 5 ms to 1 s, so a server out of descriptors waits instead of spinning; a connection
// aborted before it was accepted is skipped at once.
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                        std::function<void(boost::asio::ip::tcp::socket)> serve,
                                        AcceptOptions options = {});

}  // namespace net
