// The server against raw clients: order and concurrency of calls on one stream, answers to unknown
// names and failing methods, bad input closing only its own connection, and the HTTP paths.
#include <atomic>
#include <regex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "raw_peer.hpp"
#include "test_runtime.hpp"
#include "rpc/client.hpp"
#include "test_records.hpp"

namespace {

using namespace rpctest;
using base::Result;
using rpc::awaitable;
using testing::HasSubstr;

// Reads one response (header and body) from a blocking socket.
struct Answer {
  rpc::Response header;
  Reply reply;
  // Set only once the header and the body that belongs to it have both been decoded; a stream that
  // ends or breaks in between leaves it false.
  bool ok = false;
};
// Pass the same decoder and buffer for each answer of a connection: gob describes a type only once
// per stream, so a new decoder could not read the later answers.
Answer ReadAnswer(tcp::socket& s, base::gob::Decoder& dec, std::string& buf) {
  Answer a;
  auto pull = [&](auto& value) {
    for (;;) {
      auto r = dec.Decode(buf, value);
      // Consumed bytes go even when the value is still incomplete, so that the next round does not
      // feed them to the decoder twice.
      buf.erase(0, r.consumed);
      if (r.status == base::gob::Status::kDone) return true;
      if (r.status == base::gob::Status::kError) return false;
      std::string more = ReadUpTo(s, 1);
      // Without this a closed connection would keep the loop spinning for ever.
      if (more.empty()) return false;
      buf += more;
    }
  };
  if (!pull(a.header)) return a;
  // A failed call has a body too, an InvalidRequest in place of the Reply. It must be decoded as
  // well, or the next header would be read from the middle of this answer.
  if (a.header.Error.empty()) a.ok = pull(a.reply);
  else {
    rpc::InvalidRequest placeholder;
    a.ok = pull(placeholder);
  }
  return a;
}

class ServerTest : public testing::Test {
 protected:
  ServerTest() {
    rpc::Service h("Handler");
    h.Add<Args, Reply>("Echo", [](Args a) -> awaitable<Result<Reply>> {
      co_return Reply{"echo", static_cast<std::int64_t>(a.RunID)};
    });
    h.Add<Args, Reply>("Fail", [](Args) -> awaitable<Result<Reply>> { co_return base::NewError("scanner busy"); });
    // Slow answers only after Fast has run: it can finish only if calls of one stream run at once.
    h.Add<Args, Reply>("Slow", [this](Args) -> awaitable<Result<Reply>> {
      // The ten seconds are only the failure limit. Fast cancels the timer, which ends the wait
      // with operation_aborted; if the time runs out instead, ec is clear and the call answers
      // with an error.
      auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(10));
      // This assignment is what Fast polls for. Nothing suspends between it and async_wait, so on
      // a single thread Fast cannot cancel before the wait has begun, which would have no effect.
      slow_timer_ = t;
      auto [ec] = co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec != asio::error::operation_aborted) co_return base::NewError("Fast never ran");
      // Finish well after Fast, so the answers' order shows they go out as calls finish.
      asio::steady_timer after(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await after.async_wait(asio::use_awaitable);
      co_return Reply{"slow", 0};
    });
    h.Add<Args, Reply>("Fast", [this](Args) -> awaitable<Result<Reply>> {
      while (!slow_timer_) {  // the slow call was read first; its task may not have started yet
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      slow_timer_->cancel();
      co_return Reply{"fast", 1};
    });
    // Hold waits until the test releases it (all on the server's one thread).
    h.Add<Args, Reply>("Hold", [this](Args) -> awaitable<Result<Reply>> {
      // Counted before the wait, so held_ tells how many calls the server has started, not how
      // many it has answered.
      ++held_;
      // The timers are cancelled just once, so a call that parked itself after the release would
      // sit out its full 30 seconds.
      if (!released_) {
        auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(30));
        holds_.push_back(t);
        co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return Reply{"held", 0};
    });
    EXPECT_EQ(server_.Register(std::move(h)), nullptr);
  }

  // Started by the test; declared before the timers its calls create, so it outlives them.
  LiveServer& Live(int threads = 1) {
    // Slow, Fast and Hold share plain members without a lock, so a test that calls them must keep
    // to one thread.
    live_ = std::make_unique<LiveServer>(server_, threads);
    return *live_;
  }

  // Members are destroyed from the last to the first: the timers, then live_, then the server_ it
  // was built on.
  rpc::Server server_;
  std::unique_ptr<LiveServer> live_;
  std::shared_ptr<asio::steady_timer> slow_timer_;
  // Atomic because the test's thread polls it while the server's thread counts.
  std::atomic<int> held_{0};
  bool released_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> holds_;
};

TEST_F(ServerTest, CallsOfOneStreamRunAtOnceAndAnswerAsTheyFinish) {
  LiveServer& live = Live();
  auto s = live.Connect(false);
  // The opening and both requests in one write: what follows the blank line is the gob stream.
  asio::write(s, asio::buffer("CONNECT /_goRPC_ HTTP/1.0\n\n" +
                              Gob(rpc::Request{"Handler.Slow", 0}, Args{}, rpc::Request{"Handler.Fast", 1}, Args{})));
  // The status line and its blank line are exactly 34 bytes; asking for no more leaves the gob
  // stream to ReadAnswer.
  ASSERT_EQ(ReadUpTo(s, 34), "HTTP/1.0 200 Connected to Go RPC\n\n");
  base::gob::Decoder dec;
  std::string buf;
  // The two declarators are initialized from left to right, so first is the answer that arrived
  // first.
  Answer first = ReadAnswer(s, dec, buf), second = ReadAnswer(s, dec, buf);
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_EQ(first.header.Seq, 1u);
  EXPECT_EQ(first.reply.Text, "fast");
  EXPECT_EQ(second.header.Seq, 0u);
  EXPECT_EQ(second.header.ServiceMethod, "Handler.Slow");
  EXPECT_EQ(second.reply.Text, "slow");
}

TEST_F(ServerTest, UnknownNamesAndFailingMethodsAreAnsweredAndTheStreamGoesOn) {
  LiveServer& live = Live();
  auto s = live.Connect();
  struct Case {
    std::string method, error;
  } cases[] = {
      {"Handler.Nope", "rpc: can't find method Handler.Nope"},
      {"Nope.Echo", "rpc: can't find service Nope.Echo"},
      {"NoDot", "rpc: service/method request ill-formed: NoDot"},
      {"Handler.Fail", "scanner busy"},
      {"Handler.Echo", ""},
  };
  // One encoder serves all cases, matching the server's side of the stream: each type is described
  // only in the first call that uses it.
  base::gob::Encoder enc;
  base::gob::Decoder dec;
  std::string buf;
  std::uint64_t seq = 0;
  for (const auto& c : cases) {
    std::string out;
    enc.Encode(rpc::Request{c.method, seq}, out);
    // The argument ties the answer to its call: Handler.Echo is the fifth case, so seq is 4 and N
    // must come back as 104.
    enc.Encode(Args{seq + 100}, out);
    asio::write(s, asio::buffer(out));
    Answer a = ReadAnswer(s, dec, buf);
    ASSERT_TRUE(a.ok) << c.method;
    EXPECT_EQ(a.header.Seq, seq) << c.method;
    EXPECT_EQ(a.header.ServiceMethod, c.method);
    EXPECT_EQ(a.header.Error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(a.reply.N, static_cast<std::int64_t>(seq + 100));
    }
    ++seq;
  }
}

TEST_F(ServerTest, BadInputClosesOnlyItsOwnConnection) {
  // Two threads are fine here, as Echo uses none of the fixture's members.
  LiveServer& live = Live(2);
  const std::string call = Gob(rpc::Request{"Handler.Echo", 0}, Args{1});
  struct Case {
    const char* what;
    std::string bytes;
    // Set where the bytes are a valid beginning, such as a header without its argument: the server
    // may rightly wait for more until the sending side is shut. The other cases must be refused
    // while the client still holds the connection open.
    bool hang_up;
  } cases[] = {
      {"garbage", "\x05hello world, not gob", false},
      {"length beyond the limit", std::string("\xfa\x01\x00\x00\x00\x00\x00", 7), false},
      {"length beyond what follows", std::string("\x40", 1) + "abc", true},
      {"truncated call", call.substr(0, call.size() - 2), true},
      {"header only, then hang-up", Gob(rpc::Request{"Handler.Echo", 0}), true},
      {"an argument of the wrong type", Gob(rpc::Request{"Handler.Echo", 0}, std::string("x")), false},
  };
  for (const auto& c : cases) {
    auto s = live.Connect();
    asio::write(s, asio::buffer(c.bytes));
    // Only the sending half is shut, so the socket can still see the server close its side.
    if (c.hang_up) s.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(ClosedByPeer(s)) << c.what;
  }
  // The server still serves.
  auto r = CallOverClient(live.port(), "Handler.Echo", Args{42});
  ASSERT_TRUE(r.ok()) << r.error()->Error();
  EXPECT_EQ(r->N, 42);
}

TEST_F(ServerTest, AClientThatSendsWithoutReadingIsThrottled) {
  LiveServer& live = Live();
  auto s = live.Connect();
  base::gob::Encoder enc;
  std::string out;
  const int calls = 300;
  for (int i = 0; i < calls; ++i) {
    enc.Encode(rpc::Request{"Handler.Hold", static_cast<std::uint64_t>(i)}, out);
    enc.Encode(Args{}, out);
  }
  // A blocking write, although the server stops reading part of the way: the calls are small
  // enough for the unread ones to wait in the socket buffers.
  asio::write(s, asio::buffer(out));
  // Gives the calls up to 10 s to start (1000 rounds of 10 ms); the pause after it leaves time for
  // a 257th to show up if the limit did not hold.
  for (int i = 0; i < 1000 && held_ < 256; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(held_.load(), 256);  // the rest wait unread until answers go out
  // The flag and the timers belong to the server's thread, so the release runs there. The 256 held
  // calls wake by the cancel; the other 44 start later, find released_ set and answer at once.
  asio::post(live.io(), [this] {
    released_ = true;
    for (auto& t : holds_) t->cancel();
  });
  base::gob::Decoder dec;
  std::string buf;
  int answered = 0;
  while (answered < calls && ReadAnswer(s, dec, buf).ok) ++answered;
  EXPECT_EQ(answered, calls);
}

// Clients and server share one io_context, run by the test's own thread, so Slow and Fast can
// again use the fixture's members without a lock.
TEST_F(ServerTest, TwoCallsAtOnceUseTwoConnections) {
  std::atomic<int> accepted{0};
  asio::io_context io;
  auto acc = net::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(acc.ok());
  const auto port = acc->local_endpoint().port();
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          ++accepted;
          asio::co_spawn(io, server_.ServeConn(std::move(sock)), asio::detached);
        }
      },
      asio::detached);
  auto one = [&](const char* method) -> awaitable<std::string> {
    // Declared before the client, so the budget is destroyed after it.
    runtime::MemoryBudget replies{rpc::kDefaultReplyBudget};
    auto c = co_await rpc::Client::DialHTTP(replies, "127.0.0.1", port);
    // The error text becomes the result, so a failed dial ends the loop below and shows up in the
    // comparison.
    if (!c.ok()) co_return c.error()->Error();
    Reply reply;
    if (auto err = co_await c->Call(method, Args{}, reply)) co_return err->Error();
    co_return reply.Text;
  };
  // Empty means still running: both strings serve as the end condition of the run_one loop.
  std::string a, b;
  asio::co_spawn(io, [&]() -> awaitable<void> { a = co_await one("Handler.Slow"); }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> { b = co_await one("Handler.Fast"); }, asio::detached);
  while (a.empty() || b.empty()) io.run_one();
  EXPECT_EQ(a, "slow");
  EXPECT_EQ(b, "fast");
  EXPECT_EQ(accepted.load(), 2);
  // The io_context ends with this function but the fixture's members live on, so a timer left here
  // would be destroyed after its context.
  slow_timer_.reset();  // it belongs to this test's io_context
}

TEST_F(ServerTest, HttpPathsAnswerAsGosServer) {
  LiveServer& live = Live();
  // The date changes from run to run, so it is replaced by a fixed text before comparing.
  const std::regex date("Date: [^\r]*\r\n");
  auto ask = [&](const std::string& request, std::size_t expect_bytes) {
    auto s = live.Connect(false);
    asio::write(s, asio::buffer(request));
    // The limit of 4096 bytes is well above the two HTTP/1.0 answers, so surplus output would
    // spoil the exact comparison.
    return std::regex_replace(ReadUpTo(s, expect_bytes, std::chrono::seconds(2)), date, "Date: D\r\n");
  };
  EXPECT_EQ(ask("GET /_goRPC_ HTTP/1.0\n\n", 4096),
            "HTTP/1.0 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
            "Content-Length: 17\r\n\r\n405 must CONNECT\n");
  EXPECT_EQ(ask("CONNECT /nope HTTP/1.0\n\n", 4096),
            "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Date: D\r\nContent-Length: 19\r\n\r\n404 page not found\n");
  // HTTP/1.1 keeps the connection for the next request.
  const std::string twice = ask("GET /_goRPC_ HTTP/1.1\r\nHost: x\r\n\r\nGET /debug/rpc HTTP/1.1\r\nHost: x\r\n\r\n", 4096);
  // Both requests went out in one write; finding the second answer too shows that the 405 did not
  // end the connection.
  EXPECT_THAT(twice, HasSubstr("HTTP/1.1 405 Method Not Allowed"));
  EXPECT_THAT(twice, HasSubstr("HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: "));
  EXPECT_THAT(twice, HasSubstr("<td align=left font=fixed>Echo(Args, *Reply) error</td>\n\t\t\t<td align=center>"));
}

}  // namespace

namespace {

TEST(Listen, EveryAddressAndGosTextWhenThePortIsTaken) {
  asio::io_context io;
  // An empty host means every address, and port 0 lets the system choose a free one.
  auto first = net::Listen(io.get_executor(), ":0");
  ASSERT_TRUE(first.ok()) << first.error()->Error();
  const auto port = first->local_endpoint().port();
  tcp::socket v4(io);
  boost::system::error_code ec;
  // No accept is needed: the kernel completes the connection from the listening socket's backlog.
  v4.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_FALSE(ec) << "IPv4 loopback: " << ec.message();
  // The first acceptor is still open, so its port is certainly taken.
  auto second = net::Listen(io.get_executor(), ":" + std::to_string(port));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error()->Error(), "listen tcp :" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
