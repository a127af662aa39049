// The configuration hand-off against local services on their fixed loopback ports: a migration agent
// that accepts and never answers (at the tunnel, or once it has the call) is given up once the bound
// has passed, logged with its address and the bound, and statusward and the telemetry agent are told
// all the same, at start-up and on a push. The ports are fixed, so the binary takes a private network
// namespace of its own when it may.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../cluster/log_capture.hpp"
#include "agentrpc/agent_config.hpp"
#include "agentrpc/rpcresp.hpp"
#include "json/json.hpp"
#include "runtime/process.hpp"
#include "config_update.hpp"
#include "net/listen.hpp"
#include "rpc/server.hpp"
#include "state.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agentrpc::AgtOstraInfo;
using agentrpc::RPCResp;
using namespace std::chrono_literals;

enum class Stall { kTunnel, kCall };

// The three services that take the configuration, on their own loop: statusward and the telemetry
// agent answer and note that they were told; the migration agent accepts and stalls.
class Services {
 public:
  explicit Services(Stall stall) {
    if (stall == Stall::kTunnel) {
      auto acceptor = Listen("127.0.0.1:65300");
      asio::co_spawn(io_, HoldEveryConnection(std::move(acceptor)), asio::detached);
    } else {
      Serve("127.0.0.1:65300", "migration", /*stall=*/true);
    }
    Serve("127.0.0.1:65301", "statusward", false);
    Serve("127.0.0.1:65302", "telemetry", false);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Services() {
    io_.stop();
    thread_.join();
  }

  std::vector<std::string> told() {
    std::lock_guard lock(mu_);
    return told_;
  }

 private:
  asio::ip::tcp::acceptor Listen(const std::string& address) {
    auto acceptor = net::Listen(io_.get_executor(), address);
    if (!acceptor.ok()) {
      ADD_FAILURE() << "cannot listen on " << address << ": " << acceptor.error()->Error();
      return asio::ip::tcp::acceptor(io_);
    }
    return std::move(*acceptor);
  }

  asio::awaitable<void> HoldEveryConnection(asio::ip::tcp::acceptor acceptor) {
    std::vector<asio::ip::tcp::socket> held;  // read from never, answered never
    for (;;) held.push_back(co_await acceptor.async_accept(asio::use_awaitable));
  }

  void Serve(const std::string& address, std::string name, bool stall) {
    auto server = std::make_shared<rpc::Server>();
    rpc::Service svc("Handler");
    svc.Add<AgtOstraInfo, RPCResp>("UpdateAgentConfig",
                                   [this, name, stall](AgtOstraInfo) -> asio::awaitable<base::Result<RPCResp>> {
                                     if (stall) {
                                       asio::steady_timer never(io_, asio::steady_timer::time_point::max());
                                       co_await never.async_wait(asio::use_awaitable);
                                     }
                                     std::lock_guard lock(mu_);
                                     told_.push_back(name);
                                     co_return RPCResp{};
                                   });
    EXPECT_EQ(server->Register(std::move(svc)), nullptr);
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(Listen(address));
    asio::co_spawn(io_, [server, acceptor]() -> asio::awaitable<void> { co_await server->Accept(*acceptor); },
                   asio::detached);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> told_;
};

AgtOstraInfo Record(const std::string& id) {
  AgtOstraInfo r;
  r.Asi.Id = id;
  r.Asi.AgtPort = "8000";
  r.Asi.GatewayServers = std::vector<std::string>{"gw.test:8443"};
  return r;
}

TEST(ConfigHandOff, ServiceThatNeverAnswersIsSkippedAfterTheBound) {
  const std::string skipped =
      "error: Error occured while communicating with Migration rpc server no answer from localhost:65300 within "
      "400ms; skipped";
  struct Case {
    const char* name;
    Stall stall;
    bool pushed;  // false: the start-up hand-off
  };
  const Case cases[] = {
      {"start-up, stuck at the tunnel", Stall::kTunnel, false},
      {"start-up, stuck on the call", Stall::kCall, false},
      {"push, stuck at the tunnel", Stall::kTunnel, true},
      {"push, stuck on the call", Stall::kCall, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/hubward-handoff-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    Services services(c.stall);
    cluster_test::LogCapture log;
    runtime::Runtime rt({.threads = 1});
    hubward::AgentState state(rt);
    hubward::ConfigDeps deps;
    deps.copy_path = (dir / ".configipc.conf").string();
    deps.handoff_bound = 400ms;
    const AgtOstraInfo record = Record(c.name);

    const auto began = std::chrono::steady_clock::now();
    if (c.pushed) {
      rest::Request req;
      req.body = *base::JsonMarshal(record);
      rest::Response res;
      rt.Block(hubward::UpdateAgentConfig(state, req, res, deps));
      EXPECT_EQ(res.status, 200);
    } else {
      EXPECT_EQ(hubward::CheckAndUpdateTheClients(state, record, deps), nullptr);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);

    EXPECT_THAT(services.told(), ::testing::ElementsAre("statusward", "telemetry"));
    EXPECT_THAT(log.Entries(), ::testing::Contains(skipped));
    base::Result<AgtOstraInfo> copy = hubward::readconfigfile(deps.copy_path);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(copy->Asi.Id, c.name);
    fs::remove_all(dir);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A private network namespace with loopback up, where the fixed ports are free; without the
  // privilege the test runs in place, serialised with the others that use these ports.
  if (!std::getenv("VORLIN_NO_NETNS") && ::unshare(CLONE_NEWNET) == 0) {
    runtime::ProcessSpec up;
    up.program = "ip";
    up.args = {"link", "set", "lo", "up"};
    runtime::Runtime rt({.threads = 1});
    if (!rt.RunProcess(up).ok()) std::fprintf(stderr, "handoff: could not bring up lo in the private namespace\n");
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
