// Dialing a TCP peer with a deadline, with the peers' error texts
// ("dial tcp 127.0.0.1:65300: connect: connection refused", "dial tcp 10.0.0.9:636: i/o timeout").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"

namespace net {

// Resolves `host` (a literal address, or a name; "localhost" is kept for a few seconds) and tries its
// addresses in order until one connects; the first failure is the one reported. `timeout` bounds the
// whole dial (zero: no bound of our own). The socket is on the awaiting coroutine's executor, with
// TCP_NODELAY set.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> Dial(
    std::string host, std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace net
