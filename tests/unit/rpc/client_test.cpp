// The client against raw peers that answer the CONNECT badly or break the gob stream: every case ends
// in an error with the peer's connection closed, none hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "raw_peer.hpp"
#include "test_runtime.hpp"
#include "rpc/client.hpp"
#include "test_records.hpp"

namespace {

using namespace rpctest;
using testing::HasSubstr;
using testing::StartsWith;

constexpr std::string_view kHello = "CONNECT /_goRPC_ HTTP/1.0\n\n";
const std::string kOk = "HTTP/1.0 200 Connected to Go RPC\n\n";

struct Outcome {
  std::string dial_error, call_error;
  Reply reply{"untouched", 7};
};

// `replies`: the budget the client is dialled against; null: one of the usual size for this call.
Outcome DialAndCall(std::uint16_t port, runtime::MemoryBudget* replies = nullptr) {
  runtime::MemoryBudget own{rpc::kDefaultReplyBudget};
  return testsupport::RunBlocking([](std::uint16_t p, runtime::MemoryBudget& budget) -> rpc::awaitable<Outcome> {
    Outcome o;
    auto c = co_await rpc::Client::DialHTTP(budget, "localhost", p);
    if (!c.ok()) {
      o.dial_error = c.error()->Error();
      co_return o;
    }
    if (auto err = co_await c->Call("Handler.M", Args{5}, o.reply)) o.call_error = err->Error();
    co_return o;
  }(port, replies ? *replies : own));
}

TEST(Client, RefusedHandshakesAreDialFailuresInGosWords) {
  struct Case {
    std::string answer;
    std::string error;  // after "dial-http tcp localhost:PORT: "
  } cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", "unexpected HTTP response: 200 OK"},
      {"HTTP/1.1 404 Not Found\r\n\r\n", "unexpected HTTP response: 404 Not Found"},
      {"HTTP/1.0 200 Connected", "unexpected EOF"},
      {"", "unexpected EOF"},
      {"\x05hello\n", "malformed HTTP response \"\\x05hello\""},
  };
  for (const auto& c : cases) {
    std::string got_hello;
    RawServer peer([&](tcp::socket& s) {
      got_hello = ReadUpTo(s, kHello.size());
      asio::write(s, asio::buffer(c.answer));
    });
    auto o = DialAndCall(peer.port());
    peer.Join();
    EXPECT_EQ(got_hello, kHello);
    EXPECT_EQ(o.dial_error, "dial-http tcp localhost:" + std::to_string(peer.port()) + ": " + c.error) << c.answer;
  }
}

TEST(Client, NothingIsSentBeforeTheServerConsents) {
  std::string early, request;
  RawServer peer([&](tcp::socket& s) {
    ReadUpTo(s, kHello.size());
    early = ReadUpTo(s, 1, std::chrono::milliseconds(200));
    asio::write(s, asio::buffer(kOk));
    const std::string want = Gob(rpc::Request{"Handler.M", 0}, Args{5});
    request = ReadUpTo(s, want.size());
    asio::write(s, asio::buffer(Gob(rpc::Response{"Handler.M", 0, ""}, Reply{"hi", -3})));
  });
  auto o = DialAndCall(peer.port());
  peer.Join();
  EXPECT_EQ(early, "");
  EXPECT_EQ(o.call_error, "");
  EXPECT_EQ(o.reply.Text, "hi");
  EXPECT_EQ(o.reply.N, -3);
  EXPECT_EQ(request, Gob(rpc::Request{"Handler.M", 0}, Args{5}));  // byte for byte what Go would send
}

TEST(Client, NoListenerFailsAtOnceWithGosText) {
  std::uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  auto o = DialAndCall(port);
  EXPECT_EQ(o.dial_error, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(Client, BrokenStreamsFailTheCallAndCloseTheConnection) {
  const std::string header = Gob(rpc::Response{"Handler.M", 0, ""});
  const std::string full = Gob(rpc::Response{"Handler.M", 0, ""}, Reply{"hello there", 9});
  struct Case {
    const char* what;
    std::string bytes;
    bool hang_up;  // the peer closes after sending; otherwise it waits for the client to close
    std::string error_prefix;
  } cases[] = {
      {"garbage", "\x05hello world, not gob", false, "gob: "},
      {"truncated header", header.substr(0, header.size() / 2), true, "unexpected EOF"},
      {"length beyond the limit", std::string("\xfa\x01\x00\x00\x00\x00\x00", 7), false, "gob: "},
      {"length beyond what follows", std::string("\x40", 1) + "abc", true, "unexpected EOF"},
      {"truncated body", full.substr(0, full.size() - 3), true, "reading body unexpected EOF"},
      {"nothing", "", true, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    bool closed = false;
    RawServer peer([&](tcp::socket& s) {
      // The request is read before the bad answer goes out, so neither side closes on unread bytes
      // (which would turn the hang-up into a reset).
      ReadUpTo(s, kHello.size());
      asio::write(s, asio::buffer(kOk));
      ReadUpTo(s, Gob(rpc::Request{"Handler.M", 0}, Args{5}).size());
      asio::write(s, asio::buffer(c.bytes));
      if (c.hang_up) return;
      closed = ClosedByPeer(s);
    });
    auto o = DialAndCall(peer.port());
    peer.Join();
    EXPECT_EQ(o.dial_error, "") << c.what;
    EXPECT_THAT(o.call_error, StartsWith(c.error_prefix)) << c.what;
    EXPECT_EQ(o.reply.Text, "untouched") << c.what;
    if (!c.hang_up) {
      EXPECT_TRUE(closed) << c.what;
    }
  }
}

TEST(Client, AnErrorReplyIsTheCallsErrorAndLeavesTheReplyAlone) {
  RawServer peer([&](tcp::socket& s) {
    ReadUpTo(s, kHello.size());
    asio::write(s, asio::buffer(kOk + Gob(rpc::Response{"Handler.M", 0, "scanner busy"}, rpc::InvalidRequest{})));
    ClosedByPeer(s);
  });
  auto o = DialAndCall(peer.port());
  EXPECT_EQ(o.call_error, "scanner busy");
  EXPECT_EQ(o.reply.Text, "untouched");
  EXPECT_EQ(o.reply.N, 7);
}

}  // namespace

namespace {

// The budget for replies being read: a reply past it fails its call (connection closed) instead of
// growing the process, and a closed client gives its share back.
TEST(Client, ReplyPastTheProcessBudgetFailsTheCall) {
  struct Case {
    std::size_t budget;
    std::string error;
  };
  const std::string big(300 * 1024, 'r');
  for (const Case& c : {Case{64 * 1024, "reading body rpc: too many replies in memory"}, Case{rpc::kDefaultReplyBudget, ""}}) {
    runtime::MemoryBudget replies{c.budget};
    bool closed = false;
    RawServer peer([&](tcp::socket& s) {
      ReadUpTo(s, kHello.size());
      asio::write(s, asio::buffer(kOk));
      ReadUpTo(s, Gob(rpc::Request{"Handler.M", 0}, Args{5}).size());
      boost::system::error_code ignored;
      asio::write(s, asio::buffer(Gob(rpc::Response{"Handler.M", 0, ""}, Reply{big, 1})), ignored);
      closed = ClosedByPeer(s);
    });
    auto o = DialAndCall(peer.port(), &replies);
    peer.Join();
    EXPECT_EQ(o.call_error, c.error) << c.budget;
    EXPECT_EQ(o.reply.Text.size(), c.error.empty() ? big.size() : std::string("untouched").size()) << c.budget;
    EXPECT_TRUE(closed) << c.budget;
    EXPECT_EQ(replies.used(), 0u) << c.budget;
  }
}

}  // namespace
