// The server's limits against peers that hold it: a head trickled or never finished, an RPC stream
// left idle or fed a call that never completes (closed at their deadlines, short ones here), a call
// in flight that outlasts the idle limit (kept), and half-sent large messages from several peers
// (held within the read budget, the connection past it closed, the budget back once they go).
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "raw_peer.hpp"

namespace {

using namespace rpctest;
using namespace std::chrono_literals;
using base::Result;
using rpc::awaitable;

constexpr std::size_t kMiB = 1u << 20;

rpc::Service TestService() {
  rpc::Service h("Handler");
  h.Add<Args, Reply>("Echo", [](Args a) -> awaitable<Result<Reply>> {
    co_return Reply{"echo", static_cast<std::int64_t>(a.RunID)};
  });
  // Answers after RunID milliseconds.
  h.Add<Args, Reply>("Sleep", [](Args a) -> awaitable<Result<Reply>> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(a.RunID));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Reply{"slept", 0};
  });
  return h;
}

// The length prefix of a gob message of `n` bytes (n >= 128), as the stream carries it.
std::string LengthPrefix(std::size_t n) {
  std::string bytes;
  for (std::size_t v = n; v > 0; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
  return static_cast<char>(256 - bytes.size()) + bytes;
}

// Sends `bytes` a little at a time until `stop`, ignoring a peer that has closed.
void Trickle(tcp::socket& s, const std::string& bytes, const std::atomic<bool>& stop) {
  for (std::size_t i = 0; i < bytes.size() && !stop; ++i) {
    if (::send(s.native_handle(), &bytes[i], 1, MSG_NOSIGNAL) <= 0) return;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(ServerLimits, PeersThatHoldAConnectionAreClosedAtTheirDeadline) {
  rpc::Server server({.head_timeout = 300ms, .idle_timeout = 400ms});
  ASSERT_EQ(server.Register(TestService()), nullptr);
  LiveServer live(server, 2);
  const std::string call = Gob(rpc::Request{"Handler.Echo", 0}, Args{1});
  struct Case {
    const char* name;
    bool connect;       // the CONNECT handshake first
    std::string bytes;  // then sent one byte every 20 ms for as long as the connection lasts
  } cases[] = {
      {"head never finished", false, "GET /debug/rpc HTTP/1.1\r\nHost: x\r\n"},
      {"head trickled past its deadline", false, "GET /debug/rpc HTTP/1.1\r\n" + std::string(200, 'X')},
      {"stream that never calls", true, ""},
      {"call trickled past the idle limit", true, call.substr(0, 2) + std::string(200, '\x01')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = live.Connect(c.connect);
    std::atomic<bool> stop{false};
    std::thread sender([&] { Trickle(s, c.bytes, stop); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ClosedByPeer(s, 3s));
    stop = true;
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(ServerLimits, ACallInFlightIsNotIdleAndAKeptAliveRequestGetsAFreshHead) {
  rpc::Server server({.head_timeout = 300ms, .idle_timeout = 300ms});
  ASSERT_EQ(server.Register(TestService()), nullptr);
  LiveServer live(server, 2);

  // A call that takes three idle limits is answered; the stream is closed one idle limit later.
  auto s = live.Connect();
  asio::write(s, asio::buffer(Gob(rpc::Request{"Handler.Sleep", 7}, Args{900})));
  base::gob::Decoder dec;
  rpc::Response header;
  std::string buf = ReadUpTo(s, 1, 5s);
  for (;;) {
    auto r = dec.Decode(buf, header);
    buf.erase(0, r.consumed);
    if (r.status != base::gob::Status::kNeedMore) {
      EXPECT_EQ(r.status, base::gob::Status::kDone);
      break;
    }
    std::string more = ReadUpTo(s, 1, 5s);
    ASSERT_FALSE(more.empty()) << "closed while the call ran";
    buf += more;
  }
  EXPECT_EQ(header.Seq, 7u);
  EXPECT_TRUE(ClosedByPeer(s, 3s));

  // Two requests on one HTTP connection, each inside its own head deadline though together past it.
  auto h = live.Connect(false);
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(200ms);
    asio::write(h, asio::buffer(std::string("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string answer;
    while (answer.find("404 page not found\n") == std::string::npos) {
      std::string more = ReadUpTo(h, 1, 2s);
      if (more.empty()) break;
      answer += more;
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << "request " << i << ": " << answer;
  }
  EXPECT_TRUE(ClosedByPeer(h, 3s));
}

TEST(ServerLimits, HalfSentMessagesAreHeldWithinTheReadBudget) {
  constexpr std::size_t kBudget = 20 * kMiB, kMessage = 6 * kMiB;
  rpc::Server server({.read_budget_bytes = kBudget});
  ASSERT_EQ(server.Register(TestService()), nullptr);
  LiveServer live(server, 2);
  // Each peer in turn sends all but the last byte of one message, then waits.
  const std::string half = LengthPrefix(kMessage) + std::string(kMessage - 1, '\0');
  std::vector<tcp::socket> peers;
  constexpr int kPeers = 4;
  int closed = 0;
  for (int i = 0; i < kPeers; ++i) {
    tcp::socket& p = peers.emplace_back(live.Connect());
    for (std::size_t sent = 0; sent < half.size();) {
      ssize_t n = ::send(p.native_handle(), half.data() + sent, half.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // closed by the server
      sent += static_cast<std::size_t>(n);
    }
    closed += ClosedByPeer(p, 500ms);
    EXPECT_LE(server.read_bytes_held(), kBudget);
  }
  // A buffer holding 6 MiB has room for 8 (and needed 12 while it grew from 4): two peers fit in
  // 20 MiB, the others do not.
  EXPECT_EQ(closed, kPeers - 2);
  EXPECT_LE(server.read_bytes_held(), kBudget);
  EXPECT_GE(server.read_bytes_held(), 2 * kMessage);

  peers.clear();  // the peers go: so does what they held
  for (int i = 0; i < 100 && server.read_bytes_held() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.read_bytes_held(), 0u);
  auto r = CallOverClient(live.port(), "Handler.Echo", Args{42});
  ASSERT_TRUE(r.ok()) << r.error()->Error();
  EXPECT_EQ(r->N, 42);
}

}  // namespace
