/*
 * Builds the text pieces of network errors: endpoints, connection ends and system reasons, which
 * ConnIOError joins into one error value.
 */
#include "net/net_error.hpp"

#include <cctype>

namespace net {

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string SyscallText(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return "EOF";
  std::string text = ec.message();
  // The cast matters: tolower is undefined for a negative char, which a non-ASCII message could
  // start with.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string ConnText(const boost::asio::ip::tcp::socket& sock) {
  boost::system::error_code e1, e2;
  auto local = sock.local_endpoint(e1);
  auto remote = sock.remote_endpoint(e2);
  // One unknown end is enough for an empty result; half a pair is never returned.
  if (e1 || e2) return {};
  return EndpointText(local) + "->" + EndpointText(remote);
}

base::Error ConnIOError(std::string_view op, std::string_view conn, const boost::system::error_code& ec) {
  std::string text(op);
  text.append(" tcp ").append(conn).append(": ").append(op).append(": ").append(SyscallText(ec));
  return base::NewError(std::move(text));
}

}  // namespace net
