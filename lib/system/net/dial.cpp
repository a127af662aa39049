/*
 * Turns a host and port into a connected TCP socket. Dial runs DialNow, raced against a timer when
 * the timeout is positive; DialNow asks Resolve for addresses and tries them in turn. Resolve
 * answers literal addresses itself and otherwise goes to the HostsCache or the resolver. Dial's
 * frame holds the endpoint being tried, which DialNow writes and the timeout text reads.
 */
#include "net/dial.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/net_error.hpp"

namespace net {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using Addresses = HostsCache::Addresses;

asio::awaitable<base::Result<Addresses>> Resolve(const std::string& host, HostsCache* hosts) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return Addresses{literal};
  if (host != "localhost") hosts = nullptr;  // only the hosts file's own name is kept
  if (Addresses kept; hosts && hosts->Take(host, kept)) co_return kept;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, "", kNoThrow);
  if (rec) {
    // Without this an aged entry would stay marked as refreshing, and Take would go on handing out
    // its old addresses with nobody asking again.
    if (hosts) hosts->Forget(host);
    co_return base::NewError("dial tcp: lookup " + host + ": " + SyscallText(rec));
  }
  Addresses out;
  for (const auto& entry : results)
    if (std::find(out.begin(), out.end(), entry.endpoint().address()) == out.end())
      out.push_back(entry.endpoint().address());
  if (hosts) hosts->Put(host, out);
  co_return out;
}

asio::awaitable<base::Result<tcp::socket>> DialNow(std::string host, std::uint16_t port, tcp::endpoint* trying,
                                                   HostsCache* hosts) {
  auto addrs = co_await Resolve(host, hosts);
  if (!addrs.ok()) co_return addrs.error();
  tcp::socket sock(co_await asio::this_coro::executor);
  base::Error first;
  for (const auto& ip : *addrs) {
    *trying = tcp::endpoint(ip, port);
    boost::system::error_code ignored;
    // async_connect opens a closed socket for the endpoint's own family; one left open by a failed
    // IPv6 attempt would not serve an IPv4 address.
    sock.close(ignored);
    auto [ec] = co_await sock.async_connect(*trying, kNoThrow);
    if (!ec) {
      sock.set_option(tcp::no_delay(true), ignored);
      co_return sock;
    }
    if (!first) first = base::NewError("dial tcp " + EndpointText(*trying) + ": connect: " + SyscallText(ec));
  }
  if (!first) first = base::NewError("dial tcp " + host + ":" + std::to_string(port) + ": no suitable address found");
  co_return first;
}

}  // namespace

// With a ttl of 5 s and a Put at 0 s, a call at 3 s gets the kept addresses, the first at 6 s
// marks the entry and returns false, and one just after it still gets the old addresses. A host
// with no entry returns false unmarked, so several callers may look it up at once.
bool HostsCache::Take(const std::string& host, Addresses& out) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  if (std::chrono::steady_clock::now() < e.expires || e.refreshing) {
    out = e.addresses;
    return true;
  }
  e.refreshing = true;
  return false;
}

void HostsCache::Put(const std::string& host, Addresses addresses) {
  std::lock_guard lock(mu_);
  entries_[host] = Entry{std::move(addresses), std::chrono::steady_clock::now() + ttl_, false};
}

// Leaves the old addresses and their past expiry in place, so the next Take returns false again.
void HostsCache::Forget(const std::string& host) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(host); it != entries_.end()) it->second.refreshing = false;
}

asio::awaitable<base::Result<tcp::socket>> Dial(std::string host, std::uint16_t port, std::chrono::milliseconds timeout,
                                               HostsCache* hosts) {
  tcp::endpoint trying;
  if (timeout.count() <= 0) co_return co_await DialNow(std::move(host), port, &trying, hosts);
  using namespace asio::experimental::awaitable_operators;
  const std::string address = host + ":" + std::to_string(port);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // A side wins by returning without throwing. DialNow returns a refused connection as a value, so
  // that too ends the race at once, as index 0.
  auto first = co_await (DialNow(std::move(host), port, &trying, hosts) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  // Named by the address being tried when time ran out, or the name when still resolving.
  co_return base::NewError("dial tcp " + (trying.port() != 0 ? EndpointText(trying) : address) + ": i/o timeout");
}

}  // namespace net
