// Dialing a TCP peer with a deadline, with the peers' error texts
// ("dial tcp 127.0.0.1:65300: connect: connection refused", "dial tcp 10.0.0.9:636: i/o timeout").
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"

namespace net {

// The addresses of "localhost" for callers that dial it on every request (hubward's calls to the local
// services). Names from the hosts file change rarely: the addresses are kept for a few seconds, as the
// peers keep the hosts file, rather than asked for on every call. When they age, one caller asks again
// while the others go on with the addresses they have, so a busy agent does not send every call in
// flight to the resolver at the same moment. Owned by whoever dials; safe from any thread.
class HostsCache {
 public:
  using Addresses = std::vector<boost::asio::ip::address>;
  static constexpr std::chrono::seconds kTTL{5};

  explicit HostsCache(std::chrono::steady_clock::duration ttl = kTTL) : ttl_(ttl) {}

  // True with the addresses to use; false when the caller is to resolve (and then Put or Forget).
  bool Take(const std::string& host, Addresses& out);
  void Put(const std::string& host, Addresses addresses);
  void Forget(const std::string& host);  // the caller's lookup failed: the next caller asks again

 private:
  struct Entry {
    Addresses addresses;
    std::chrono::steady_clock::time_point expires;
    bool refreshing = false;
  };
  const std::chrono::steady_clock::duration ttl_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// Resolves `host` (a literal address, or a name; "localhost" is taken from `hosts` when one is given)
// and tries its addresses in order until one connects; the first failure is the one reported.
// `timeout` bounds the whole dial (zero: no bound of our own). The socket is on the awaiting
// coroutine's executor, with TCP_NODELAY set.
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> Dial(
    std::string host, std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
    HostsCache* hosts = nullptr);

}  // namespace net
