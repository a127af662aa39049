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
using Addresses = std::vector<asio::ip::address>;

// Names from the hosts file change rarely and every local call dials "localhost": its addresses are
// kept for a few seconds, as the peers keep the hosts file, rather than asked for on every call. When
// they age, one caller asks again while the others go on with the addresses they have, so a busy
// agent does not send every call in flight to the resolver at the same moment.
constexpr auto kHostsTTL = std::chrono::seconds(5);
struct CachedAddresses {
  Addresses addresses;
  std::chrono::steady_clock::time_point expires;
  bool refreshing = false;
};
std::mutex g_cache_mu;
std::map<std::string, CachedAddresses> g_cache;

asio::awaitable<base::Result<Addresses>> Resolve(const std::string& host) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return Addresses{literal};
  const bool cacheable = host == "localhost";
  if (cacheable) {
    std::lock_guard lock(g_cache_mu);
    auto it = g_cache.find(host);
    if (it != g_cache.end()) {
      CachedAddresses& c = it->second;
      if (std::chrono::steady_clock::now() < c.expires || c.refreshing) co_return c.addresses;
      c.refreshing = true;
    }
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, "", kNoThrow);
  if (rec) {
    if (cacheable) {
      std::lock_guard lock(g_cache_mu);
      if (auto it = g_cache.find(host); it != g_cache.end()) it->second.refreshing = false;
    }
    co_return base::NewError("dial tcp: lookup " + host + ": " + SyscallText(rec));
  }
  Addresses out;
  for (const auto& entry : results)
    if (std::find(out.begin(), out.end(), entry.endpoint().address()) == out.end())
      out.push_back(entry.endpoint().address());
  if (cacheable) {
    std::lock_guard lock(g_cache_mu);
    g_cache[host] = CachedAddresses{out, std::chrono::steady_clock::now() + kHostsTTL, false};
  }
  co_return out;
}

asio::awaitable<base::Result<tcp::socket>> DialNow(std::string host, std::uint16_t port, tcp::endpoint* trying) {
  auto addrs = co_await Resolve(host);
  if (!addrs.ok()) co_return addrs.error();
  tcp::socket sock(co_await asio::this_coro::executor);
  base::Error first;
  for (const auto& ip : *addrs) {
    *trying = tcp::endpoint(ip, port);
    boost::system::error_code ignored;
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

asio::awaitable<base::Result<tcp::socket>> Dial(std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
  tcp::endpoint trying;
  if (timeout.count() <= 0) co_return co_await DialNow(std::move(host), port, &trying);
  using namespace asio::experimental::awaitable_operators;
  const std::string address = host + ":" + std::to_string(port);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto first = co_await (DialNow(std::move(host), port, &trying) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  // Named by the address being tried when time ran out, or the name when still resolving.
  co_return base::NewError("dial tcp " + (trying.port() != 0 ? EndpointText(trying) : address) + ": i/o timeout");
}

}  // namespace net
