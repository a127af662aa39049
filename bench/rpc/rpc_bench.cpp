// One-connection-per-call RPC load, the way hubward calls the local services: dial, CONNECT, one
// call, close. `server` serves Handler.GetHealthHandler on an ephemeral port until standard input
// closes; `client` runs CALLS calls from CONCURRENCY callers and prints "calls_per_s p50_us p99_us".
//
//   rpc_bench server [THREADS]            prints "PORT <n>", then serves
//   rpc_bench client PORT CONCURRENCY CALLS
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agentrpc/health_records.hpp"
#include "agentrpc/rpcresp.hpp"
#include "rpc/client.hpp"
#include "net/listen.hpp"
#include "rpc/server.hpp"

namespace asio = boost::asio;
using agentrpc::GetHealthReq;
using agentrpc::RPCResp;
using Clock = std::chrono::steady_clock;

namespace {

// The reply a health query gives: a modest JSON report.
RPCResp HealthReply(std::uint64_t run_id) {
  std::string json = R"({"runId":)" + std::to_string(run_id) +
                     R"(,"health":"OK","services":[{"name":"hubward","health":"OK"},{"name":"statusward","health":"OK"}]})";
  // Load counts any HttpRespCode other than 200 as a failed call.
  return RPCResp{false, "", nullptr, "", 200, base::Bytes(json.begin(), json.end())};
}

// Blocks until standard input ends, running the event loop on the calling thread and on threads -
// 1 others; a count of 0 or less still leaves the calling thread. A failed registration or listen
// returns 1 before a PORT line is printed.
int Serve(int threads) {
  asio::io_context io;
  rpc::Server server;
  rpc::Service h("Handler");
  h.Add<GetHealthReq, RPCResp>("GetHealthHandler", [](GetHealthReq a) -> rpc::awaitable<base::Result<RPCResp>> {
    co_return HealthReply(a.RunID);
  });
  if (base::Error err = server.Register(std::move(h))) {
    std::fprintf(stderr, "%s\n", err->Error().c_str());
    return 1;
  }
  // Port 0 lets the kernel pick a free port, so the number to print has to be read back from the
  // bound socket.
  auto acc = net::Listen(io.get_executor(), "127.0.0.1:0");
  if (!acc.ok()) {
    std::fprintf(stderr, "%s\n", acc.error()->Error().c_str());
    return 1;
  }
  std::printf("PORT %u\n", acc->local_endpoint().port());
  // Standard output is buffered in full when it is a pipe, so without the flush a script waiting
  // for the PORT line would wait for ever.
  std::fflush(stdout);
  asio::co_spawn(io, server.Accept(*acc), asio::detached);
  // Ends when standard input closes.
  asio::posix::stream_descriptor in(io, ::dup(0));
  asio::co_spawn(
      io,
      [&]() -> rpc::awaitable<void> {
        char buf[64];
        for (;;) {
          // as_tuple delivers end of input as an error code instead of an exception; the bytes
          // read before it are ignored.
          auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
        // Stopping makes run() return on all threads although the accept loop is still pending, so
        // the joins below can finish.
        io.stop();
      },
      asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

// Spreads `calls` calls over `concurrency` coroutines and returns 1 if at least one failed.
int Load(std::uint16_t port, int concurrency, int calls) {
  // As many event-loop threads as Go's client gets processors (GOMAXPROCS), at most one per caller.
  const int threads = std::max(1, std::min(concurrency, std::atoi(std::getenv("GOMAXPROCS") ? std::getenv("GOMAXPROCS") : "1")));
  asio::io_context io(threads);
  // One vector per caller, so recording a latency takes no lock. The outer vector is never
  // resized, which keeps the references held by the callers valid.
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(concurrency));
  std::atomic<int> next{0}, failures{0};
  runtime::MemoryBudget replies{rpc::kDefaultReplyBudget};
  // The coroutines reach their captures through this lambda object, so it has to stay alive until
  // run() has returned; a temporary would leave them dangling.
  auto caller = [&](std::vector<double>& mine) -> rpc::awaitable<void> {
    // The shared counter hands out each number once: with 3 calls and 2 callers, 0, 1 and 2 are
    // run, then each caller draws 3 or 4 and ends.
    for (int n; (n = next++) < calls;) {
      const auto id = static_cast<std::uint64_t>(n);
      const auto t0 = Clock::now();
      auto c = co_await rpc::Client::DialHTTP(replies, "localhost", port);
      RPCResp reply;
      // After a failed dial there is no client to call, so the dial's error takes the place of the
      // call's.
      base::Error err = c.ok() ? co_await c->Call("Handler.GetHealthHandler", GetHealthReq{id}, reply) : c.error();
      if (c.ok()) c->Close();
      if (err || reply.HttpRespCode != 200) {
        // The atomic increment yields 1 for a single caller, so one message is printed however
        // many calls fail.
        if (++failures == 1) std::fprintf(stderr, "call failed: %s\n", err ? err->Error().c_str() : "bad reply");
        continue;
      }
      mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  };
  const auto start = Clock::now();
  // Callers are queued before run() starts, since run() returns at once when it has no work.
  for (auto& mine : lat) asio::co_spawn(io, caller(mine), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Rounds the rank down: with 200 samples, p99 is index 197 (0.99 * 199 = 197.01) and p50 is
  // index 99.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))]; };
  // Failed calls left no latency, so the rate and percentiles cover successes only; the fourth
  // number counts the failures.
  std::printf("%.0f %.0f %.0f %d\n", all.size() / secs, pct(0.50), pct(0.99), failures.load());
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "server") return Serve(argc > 2 ? std::atoi(argv[2]) : 1);
  if (mode == "client" && argc == 5)
    return Load(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: rpc_bench server [THREADS] | client PORT CONCURRENCY CALLS\n");
  return 2;
}
