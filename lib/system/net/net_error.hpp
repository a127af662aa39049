// Socket failures worded as Go's net package words them ("dial tcp 127.0.0.1:65300: connect:
// connection refused"), so callers' logs and error texts read the same as the peers'.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace net {

// "127.0.0.1:65300" or "[::1]:65300".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// The text of a system error as Go prints it ("connection refused", "broken pipe").
std::string SyscallText(const boost::system::error_code& ec);

// "127.0.0.1:40000->127.0.0.1:65300" for a connected socket (empty if it is not connected).
std::string ConnText(const boost::asio::ip::tcp::socket& sock);

// "<op> tcp <local>-><remote>: <op>: <reason>" for a failed read or write on an open connection;
// `conn` is ConnText taken while the socket was connected (a reset socket no longer knows its ends).
base::Error ConnIOError(std::string_view op, std::string_view conn, const boost::system::error_code& ec);

}  // namespace net
