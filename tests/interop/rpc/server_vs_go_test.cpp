// Go's net/rpc client against our server: calls with every kind of record, errors for unknown
// names, calls that must run at the same time on one connection and on many, and the HTTP paths.
#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gofmt/gofmt.hpp"
#include "fixtures.hpp"
#include "go_peer.hpp"
#include "net/listen.hpp"
#include "rpc/server.hpp"

namespace {

namespace asio = boost::asio;
using namespace agentrpc;
using base::Result;
using rpc::awaitable;
using testing::HasSubstr;

// Returns the given reply when the argument arrived intact, and otherwise an error that prints
// what did arrive. That error travels back to the Go client, so a mismatch shows up in the peer's
// output.
template <class T>
Result<RPCResp> Check(const T& got, const T& want, RPCResp reply) {
  if (base::RecordsEqual(got, want)) return reply;
  return base::NewError("argument mismatch: got " + base::Sprintf("%+v", got));
}

class ServerVsGo : public testing::Test {
 protected:
  // Registers every handler first, then listens, queues the accept loop and only then starts the
  // thread. The order matters: run() returns at once when it finds no work, and no client can
  // connect before the service is complete.
  void SetUp() override {
    rpc::Service h("Handler");
    h.Add<GetHealthReq, RPCResp>("GetHealthHandler", [](GetHealthReq a) -> awaitable<Result<RPCResp>> {
      // RunID picks the outcome: 0 gives a zero reply, 1 a full one, and any other value an error.
      if (a.RunID == 0) co_return RPCResp{};
      if (a.RunID == 1) co_return fixtures::FullResp();
      co_return base::NewError("health probe failed");
    });
    h.Add<AgtOstraInfo, RPCResp>("UpdateAgentConfig", [](AgtOstraInfo a) -> awaitable<Result<RPCResp>> {
      co_return Check(a, fixtures::Config(), RPCResp{});
    });
    h.Add<FileStatusRequestT, RPCResp>("FileStatusHandler", [](FileStatusRequestT a) -> awaitable<Result<RPCResp>> {
      co_return Check(a, fixtures::FileStatus(), fixtures::OkResp());
    });
    h.Add<StartScannerReq, bool>("StartScannerHandler", [](StartScannerReq a) -> awaitable<Result<bool>> {
      if (!base::RecordsEqual(a.ScannerRunConfig, fixtures::Scan())) co_return base::NewError("argument mismatch");
      co_return true;
    });
    h.Add<RunStatusMonitorReq, std::string>("GetRunStatusForID",
                                            [](RunStatusMonitorReq a) -> awaitable<Result<std::string>> {
                                              co_return std::string(a.Runid == 0xFFFFFFFFu ? "running" : "");
                                            });
    h.Add<GetPendingTaskReq, GetPendingTaskResp>(
        "GetPendingTaskCount",
        [](GetPendingTaskReq) -> awaitable<Result<GetPendingTaskResp>> { co_return fixtures::Pending(); });
    // Answers only when RunID calls are inside it at once (the io_context runs on one thread).
    h.Add<GetHealthReq, RPCResp>("Rendezvous", [this](GetHealthReq a) -> awaitable<Result<RPCResp>> {
      RPCResp done{false, "", nullptr, "", static_cast<base::GoInt>(a.RunID), {}};
      // The RunID-th arrival releases the rest. With RunID 3, the first two calls wait and the
      // third makes the count divisible by 3. The counter is never reset, so each group must start
      // from a multiple of its size, and RunID must not be zero.
      if (++arrived_ % a.RunID == 0) {
        // Cancelling is the signal to go on: a waiter sees operation_aborted and answers, while a
        // timer that runs out means the group never filled.
        for (auto& t : waiting_) t->cancel();
        // Each waiting coroutine holds its own shared pointer, so dropping the list here does not
        // destroy a timer in use.
        waiting_.clear();
        co_return done;
      }
      auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(20));
      waiting_.push_back(t);
      // as_tuple hands back the error code as a value; without it the expected cancellation would
      // be thrown.
      auto [ec] = co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec != asio::error::operation_aborted) co_return base::NewError("rendezvous: the others never came");
      co_return done;
    });
    ASSERT_EQ(server_.Register(std::move(h)), nullptr);

    // Port 0 lets the system pick a free one; the address for the client is read back from the
    // acceptor below.
    auto acc = net::Listen(io_.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(acc.ok()) << acc.error()->Error();
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(std::move(*acc));
    addr_ = "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port());
    asio::co_spawn(io_, server_.Accept(*acceptor_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The close is posted so that it runs on the io thread, which is the one using the acceptor.
    asio::post(io_, [this] { acceptor_->close(); });
    io_.stop();
    // GoogleTest calls TearDown even when SetUp stopped at an ASSERT, and then there may be no
    // thread to join.
    if (thread_.joinable()) thread_.join();
  }

  // Declared first and so destroyed last, after the acceptor and the timers bound to it.
  asio::io_context io_;
  rpc::Server server_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::thread thread_;
  std::string addr_;
  // This and waiting_ are touched only by handlers on the single io thread, so they need no lock.
  unsigned long long arrived_ = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting_;
};

TEST_F(ServerVsGo, GoClientCallsEveryMethod) {
  auto r = interop::RunGoClient(addr_, "calls");
  EXPECT_TRUE(r.ok()) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("FAIL")));
  // A scenario that ended early would print no FAIL either, so a success line is required as well.
  EXPECT_THAT(r.out, HasSubstr("ok pending"));
}

TEST_F(ServerVsGo, UnknownNamesAreAnsweredAndTheConnectionGoesOn) {
  auto r = interop::RunGoClient(addr_, "errors");
  EXPECT_TRUE(r.ok()) << r.out;
  // The good call comes after the refused ones on purpose: an unknown name must not cost the
  // client its connection.
  EXPECT_THAT(r.out, HasSubstr("ok call after errors"));
}

TEST_F(ServerVsGo, CallsRunAtTheSameTime) {
  auto r = interop::RunGoClient(addr_, "concurrent");
  EXPECT_TRUE(r.ok()) << r.out;
  EXPECT_THAT(r.out, HasSubstr("ok one connection"));
  EXPECT_THAT(r.out, HasSubstr("ok many connections"));
}

TEST_F(ServerVsGo, HttpPathsAnswerAsGosServerDoes) {
  auto calls = interop::RunGoClient(addr_, "calls");  // gives the debug page some counts
  ASSERT_TRUE(calls.ok()) << calls.out;
  auto r = interop::RunGoClient(addr_, "http");
  ASSERT_TRUE(r.ok()) << r.out;
  EXPECT_THAT(r.out, HasSubstr("GET /debug/rpc => 200 OK | text/html; charset=utf-8 | "));
  EXPECT_THAT(r.out, HasSubstr("Service Handler"));
  // The peer prints bodies with escapes, so the text contains a backslash and an n where the page
  // has a line break. The 3 is the number of health calls made by the "calls" scenario above.
  EXPECT_THAT(r.out,
              HasSubstr("GetHealthHandler(GetHealthReq, *RPCResp) error</td>\\n\\t\\t\\t<td align=center>3</td>"));
  EXPECT_THAT(r.out, HasSubstr("GET /_goRPC_ => 405 Method Not Allowed | text/plain; charset=utf-8 | "
                               "\"405 must CONNECT\\n\""));
  EXPECT_THAT(r.out, HasSubstr("GET /nope => 404 Not Found | text/plain; charset=utf-8 | \"404 page not found\\n\""));
}

}  // namespace
