#include "rpc/client.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "rpc/http_front.hpp"

namespace rpc {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Reads start small (a call is a few hundred bytes) and grow with what is still missing.
constexpr std::size_t kMinRead = 4 * 1024, kMaxRead = 1024 * 1024;
std::size_t ReadSize(std::size_t buffered) { return std::clamp(buffered, kMinRead, kMaxRead); }
using Addresses = std::vector<asio::ip::address>;

// Names from the hosts file change rarely and every call dials "localhost": its addresses are kept
// for a few seconds, as Go keeps the hosts file, rather than asked for on every call. When they age,
// one caller asks again while the others go on with the addresses they have, so a busy agent does not
// send every call in flight to the resolver at the same moment.
constexpr auto kHostsTTL = std::chrono::seconds(5);
struct CachedAddresses {
  Addresses addresses;
  std::chrono::steady_clock::time_point expires;
  bool refreshing = false;
};
std::mutex g_cache_mu;
std::map<std::string, CachedAddresses> g_cache;

awaitable<base::Result<Addresses>> Resolve(const std::string& host) {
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
    if (std::find(out.begin(), out.end(), entry.endpoint().address()) == out.end()) out.push_back(entry.endpoint().address());
  if (cacheable) {
    std::lock_guard lock(g_cache_mu);
    g_cache[host] = CachedAddresses{out, std::chrono::steady_clock::now() + kHostsTTL, false};
  }
  co_return out;
}

}  // namespace

struct Client::Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)), ends(ConnText(sock)), dec(kMaxMessageBytes) {}
  tcp::socket sock;
  std::string ends;  // "local->remote", for error texts
  std::string in;  // received, not yet decoded
  base::gob::Encoder enc;
  base::gob::Decoder dec;
  std::uint64_t seq = 0;
  bool shut = false;
};

Client::Client(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() { Close(); }

void Client::Close() {
  if (!c_) return;
  c_->shut = true;
  boost::system::error_code ignored;
  c_->sock.shutdown(tcp::socket::shutdown_both, ignored);
  c_->sock.close(ignored);
}

bool Client::IsOpen() const { return c_ && !c_->shut && c_->sock.is_open(); }
base::gob::Encoder& Client::encoder() { return c_->enc; }
base::gob::Decoder& Client::decoder() { return c_->dec; }
std::string& Client::inbuf() { return c_->in; }
std::uint64_t Client::NextSeq() { return c_->seq++; }

base::Error Client::Fail(base::Error err) {
  Close();
  return err;
}

awaitable<base::Error> Client::ReadMore() {
  std::string& in = c_->in;
  const std::size_t old = in.size();
  const std::size_t want = ReadSize(old);
  in.resize(old + want);
  auto [ec, n] = co_await c_->sock.async_read_some(asio::buffer(in.data() + old, want), kNoThrow);
  in.resize(old + n);
  if (!ec) co_return nullptr;
  // A peer that hangs up mid-stream leaves the call without its reply: Go's io.ErrUnexpectedEOF.
  if (ec == asio::error::eof) co_return base::NewError("unexpected EOF");
  co_return ConnIOError("read", c_->ends, ec);
}

awaitable<base::Error> Client::Skip() {
  for (;;) {
    auto r = c_->dec.Skip(std::string_view(c_->in));
    c_->in.erase(0, r.consumed);
    if (r.status == base::gob::Status::kDone) co_return nullptr;
    if (r.status == base::gob::Status::kError) co_return r.error;
    if (auto err = co_await ReadMore()) co_return err;
  }
}

awaitable<base::Error> Client::Send(const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(c_->sock, asio::buffer(bytes), kNoThrow);
  if (ec) co_return ConnIOError("write", c_->ends, ec);
  co_return nullptr;
}

awaitable<base::Result<Client>> Client::DialHTTP(std::string host, std::uint16_t port, std::string_view path) {
  auto ex = co_await asio::this_coro::executor;
  const std::string address = host + ":" + std::to_string(port);

  auto addrs = co_await Resolve(host);
  if (!addrs.ok()) co_return addrs.error();

  // Addresses are tried in order; as Go does, the first failure is the one reported.
  tcp::socket sock(ex);
  base::Error first;
  for (const auto& ip : *addrs) {
    const tcp::endpoint ep(ip, port);
    boost::system::error_code ignored;
    sock.close(ignored);
    auto [cec] = co_await sock.async_connect(ep, kNoThrow);
    if (!cec) {
      first = nullptr;
      break;
    }
    if (!first) first = base::NewError("dial tcp " + EndpointText(ep) + ": connect: " + SyscallText(cec));
  }
  if (first || !sock.is_open()) {
    if (!first) first = base::NewError("dial tcp " + address + ": no suitable address found");
    co_return first;
  }
  sock.set_option(tcp::no_delay(true));

  auto conn = std::make_unique<Conn>(std::move(sock));
  const std::string hello = http::ConnectRequest(path);
  auto [wec, wn] = co_await asio::async_write(conn->sock, asio::buffer(hello), kNoThrow);
  auto refused = [&](std::string why) {
    boost::system::error_code ignored;
    conn->sock.close(ignored);
    return base::NewError("dial-http tcp " + address + ": " + why);
  };
  if (wec) co_return refused(ConnIOError("write", conn->ends, wec)->Error());

  // Nothing else may go out before the answer: a Go server drops bytes that arrive with the CONNECT.
  for (;;) {
    bool at_eof = false;
    std::string& in = conn->in;
    if (in.size() <= http::kMaxHeadBytes) {
      const std::size_t old = in.size();
      in.resize(old + 1024);
      auto [rec2, n] = co_await conn->sock.async_read_some(asio::buffer(in.data() + old, 1024), kNoThrow);
      in.resize(old + n);
      if (rec2 == asio::error::eof) at_eof = true;
      else if (rec2) co_return refused(ConnIOError("read", conn->ends, rec2)->Error());
    }
    auto answer = http::ParseConnectAnswer(in, at_eof);
    if (answer.kind == http::ConnectAnswer::kRefused) co_return refused(answer.error);
    if (answer.kind == http::ConnectAnswer::kConnected) {
      in.erase(0, answer.head_len);  // anything after the head already belongs to the gob stream
      co_return Client(std::move(conn));
    }
  }
}

}  // namespace rpc
