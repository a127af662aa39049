/*
 * Opens listening TCP sockets from "host:port" texts and accepts connections on them. Listen
 * splits the address, gets the port from ResolvePort and the queue length from ListenBacklog, and
 * returns the first failure that stops it as an error value. AcceptLoop then works on such an
 * acceptor by reference, so the acceptor must outlive the coroutine.
 */
#include "net/listen.hpp"

#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/file.hpp"
#include "net/net_error.hpp"

namespace net {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Read without iostreams: one use of them links and, at the first stream, initialises the whole
// locale machinery, some hundreds of KiB resident in every agent for a single number.
int ListenBacklog() {
  auto text = base::ReadFile("/proc/sys/net/core/somaxconn");
  if (!text.ok()) return SOMAXCONN;
  std::string_view v = text.value();
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  int n = 0;
  auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be one number: "4096\n", trimmed above, gives 4096 and 100000 is capped at
  // 65535, while "12x" or 0 falls through to SOMAXCONN.
  if (err == std::errc() && end == v.data() + v.size() && n > 0) return std::min(n, 65535);
  return SOMAXCONN;
}

// The port as the peers resolve it: a number or a service name.
base::Result<unsigned short> ResolvePort(std::string_view port) {
  // getservbyname needs a terminated string, which a string_view does not promise.
  const std::string text(port);
  int value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!port.empty() && err == std::errc() && end == port.data() + port.size()) {
    if (value < 0 || value > 65535) return base::NewError("listen tcp: address " + text + ": invalid port");
    return static_cast<unsigned short>(value);
  }
  // Catches numbers too large for an int, such as 99999999999, and malformed ones like "8-0", so
  // they are not looked up as service names.
  if (!port.empty() && port.find_first_not_of("-0123456789") == std::string_view::npos)
    return base::NewError("listen tcp: address " + text + ": invalid port");
  if (servent* s = ::getservbyname(text.c_str(), "tcp")) return static_cast<unsigned short>(ntohs(s->s_port));
  return base::NewError("listen tcp: address tcp/" + text + ": unknown port");
}

}  // namespace

base::Result<tcp::acceptor> Listen(const asio::any_io_executor& ex, std::string_view address) {
  const std::string addr(address);
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return base::NewError("listen tcp " + addr + ": " + std::string(op) + ": " + SyscallText(ec));
  };
  // The last colon, because an IPv6 host has colons of its own: "[::1]:65301" splits into "[::1]"
  // and "65301", and the brackets come off below.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::NewError("listen tcp " + addr + ": missing port in address");
  auto port = ResolvePort(address.substr(colon + 1));
  if (!port.ok()) return port.error();
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  boost::system::error_code ec;
  asio::ip::address ip;
  const bool every = host.empty();
  if (every) ip = asio::ip::address_v6::any();
  else if (host == "localhost") ip = asio::ip::address_v4::loopback();
  else {
    ip = asio::ip::make_address(host, ec);
    if (ec) return base::NewError("listen tcp " + addr + ": lookup " + host + ": no such host");
  }
  tcp::endpoint ep(ip, *port);
  tcp::acceptor acc(ex);
  acc.open(ep.protocol(), ec);
  // Only an empty host falls back; an explicit IPv6 address that cannot be opened is reported as a
  // failure.
  if (ec && every) {  // no IPv6 on this host: every IPv4 address instead
    ep = tcp::endpoint(asio::ip::address_v4::any(), *port);
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  // Has to come before bind, after which the system refuses the change; it lets the one IPv6
  // socket take IPv4 connections too.
  if (every && ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  // Also before bind, so that a restarted server can take its port again while old connections
  // linger in TIME_WAIT.
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acc.listen(ListenBacklog(), ec);
  if (ec) return fail("listen", ec);
  return acc;
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::function<void(tcp::socket)> serve,
                                 AcceptOptions options) {
  using std::chrono::milliseconds;
  auto connection_executor = std::move(options.connection_executor);
  if (!connection_executor)
    connection_executor = [loop = acceptor.get_executor()]() -> asio::any_io_executor { return asio::make_strand(loop); };
  milliseconds pause{0};
  for (;;) {
    // The executor is asked for anew on each pass, so by default no two connections share a
    // strand.
    auto [ec, sock] = co_await acceptor.async_accept(connection_executor(), kNoThrow);
    // Tested before the other errors, so that closing the acceptor ends the loop instead of
    // counting as a failure to retry.
    if ((options.stopping && options.stopping()) || !acceptor.is_open() || ec == asio::error::operation_aborted)
      co_return;
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      // Successive failures wait 5, 10, 20 and so on up to 640 ms, then 1000 ms, since 1280 is
      // capped.
      pause = pause.count() == 0 ? milliseconds(5) : std::min(pause * 2, milliseconds(1000));
      if (options.on_retry) options.on_retry(ec, pause);
      asio::steady_timer timer(acceptor.get_executor(), pause);
      co_await timer.async_wait(kNoThrow);
      continue;
    }
    pause = milliseconds(0);
    // Called inside the loop: the next accept starts only when serve returns, so long work has to
    // be started elsewhere.
    serve(std::move(sock));
  }
}

}  // namespace net
