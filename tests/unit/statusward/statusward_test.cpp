// The health agent's start-up search for OSTRA (two attempts, 120 s then 240 s, on an injected
// sleeper) and its configuration update (the one lock over the configuration and the registered port,
// the port text checked, one registration pass at a time for the newest port).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../cluster/log_capture.hpp"
#include "lifecycle.hpp"
#include "rpc_service.hpp"
#include "runtime/fake_time.hpp"
#include "runtime/wait_all.hpp"
#include "state.hpp"

namespace {

using namespace std::chrono_literals;
using cluster_test::LogCapture;

// A registrar whose pass is `pass`, run off the event loop as the agent's passes are.
statusward::Registrar OffLoop(runtime::Runtime& rt,
                              std::function<void(const std::string&, const statusward::Superseded&)> pass) {
  return [&rt, pass = std::move(pass)](std::string port, statusward::Superseded superseded) -> boost::asio::awaitable<void> {
    co_await rt.Offload([&] { pass(port, superseded); });
  };
}

struct FakeDirectory {
  int failures = 0;  // attempts that fail before one succeeds
  int attempts = 0;
  agentmain::DiscoveryAttempt Attempt() {
    return [this]() -> base::Result<std::shared_ptr<discovery::OstraInfo>> {
      if (attempts++ < failures) return base::NewError("ldap: no such host");
      auto info = std::make_shared<discovery::OstraInfo>();
      info->ConfigServers = {"ostra.test:8443", "b.test"};
      info->ServerName = "agent.test";
      info->Fdn = "CN=fs1,O=corp";
      return info;
    };
  }
};

TEST(FindOstra, TwoAttemptsWithTheirWaitsThenGivesUp) {
  const std::string kFailed =
      "error: Unable to fetch OSTRA configuration with error ldap: no such host, going to sleep for ";
  struct Case {
    const char* name;
    int failures;
    bool found;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::vector<std::string> log;
  } cases[] = {
      {"first attempt", 0, true, {}, {"info: Ostra info from discovery &{[ostra.test:8443 b.test] agent.test CN=fs1,O=corp}\n"}},
      {"second attempt", 1, true, {120s},
       {kFailed + "120 seconds.", "info: Ostra info from discovery &{[ostra.test:8443 b.test] agent.test CN=fs1,O=corp}\n"}},
      {"never", 5, false, {120s, 240s},
       {kFailed + "120 seconds.", kFailed + "240 seconds.",
        "error: Unable to fetch OSTRA configuration, Giving up!!! Shutting down...."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto fake = std::make_shared<runtime::FakeTime>();
    runtime::Runtime rt({.threads = 1, .clock = fake, .sleeper = fake});
    FakeDirectory dir{.failures = c.failures};
    auto found = statusward::FindOstra(rt, dir.Attempt());
    EXPECT_EQ(found != nullptr, c.found);
    if (found) {
      EXPECT_EQ(found->ServerName, "agent.test");
    }
    EXPECT_EQ(dir.attempts, c.found ? c.failures + 1 : 2);
    auto recorded = fake->sleeps();
    std::vector<std::chrono::nanoseconds> sleeps(recorded.begin(), recorded.end());
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(log.Entries(), c.log);
  }
}

agentrpc::AgtOstraInfo Config(const std::string& port, const std::string& id) {
  agentrpc::AgtOstraInfo rec;
  rec.Asi.AgtPort = port;
  rec.Asi.Id = id;
  rec.Asi.LogLvl = "debug";
  return rec;
}

TEST(UpdateAgentConfig, RegistersAgainWhenThePortMoves) {
  struct Case {
    const char* name;
    std::string registered, pushed;
    std::vector<std::string> registrations;
    std::string registered_after;
    bool taken;  // the record became current
  } cases[] = {
      {"same port", "8000", "8000", {}, "8000", true},
      {"new port", "8000", "9443", {"9443"}, "9443", true},
      // An empty port means hubward's default: no longer a state that blocks every later move.
      {"none registered yet", "", "9443", {"9443"}, "9443", true},
      {"port removed: the default, already registered", "8000", "", {}, "8000", true},
      {"port removed after a move: the default again", "9443", "", {"8000"}, "8000", true},
      // Texts hubward refuses: the whole record is refused here too.
      {"command text", "8000", "8000;id", {}, "8000", false},
      {"name", "8000", "abc", {}, "8000", false},
      {"zero", "8000", "0", {}, "8000", false},
      {"out of range", "8000", "65536", {}, "8000", false},
      {"header injection", "8000", "8000\nHost: evil", {}, "8000", false},
      {"signed", "8000", "+9443", {}, "8000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    runtime::Runtime rt({.threads = 1});
    statusward::AgentState state(rt);
    state.Update([&](acfg::ConfigState& config, std::string& port) {
      config.SetCurrentConfig(Config(c.registered, "old"));
      port = c.registered;
    });
    std::mutex mu;
    std::vector<std::string> registrations;
    statusward::Registrar registrar = OffLoop(rt, [&](const std::string& port, const statusward::Superseded& superseded) {
      // The pass runs while the call waits for it, with the new port settled.
      EXPECT_EQ(state.registeredAgentPort(), port);
      EXPECT_FALSE(superseded());
      std::lock_guard lock(mu);
      registrations.push_back(port);
    });
    rt.Block(statusward::UpdateAgentConfig(state, Config(c.pushed, "new"), registrar));
    EXPECT_EQ(registrations, c.registrations);
    EXPECT_EQ(state.registeredAgentPort(), c.registered_after);
    EXPECT_EQ(state.config().CurrentConfig().Asi.Id, c.taken ? "new" : "old");  // replaced in full, or not at all
    if (c.taken) {
      EXPECT_EQ(state.config().CurrentConfig().Asi.AgtPort, c.pushed);
    } else {
      ASSERT_EQ(log.Entries().size(), 1u);
      EXPECT_NE(log.Entries()[0].find("is not a decimal TCP port"), std::string::npos) << log.Entries()[0];
    }
  }
}

TEST(UpdateAgentConfig, ConcurrentUpdatesToOneNewPortRegisterItOnce) {
  runtime::Runtime rt({.threads = 2});
  statusward::AgentState state(rt);
  state.Update([](acfg::ConfigState&, std::string& port) { port = "8000"; });
  std::mutex mu;
  std::vector<std::string> registrations;
  statusward::Registrar registrar = OffLoop(rt, [&](const std::string& port, const statusward::Superseded&) {
    std::lock_guard lock(mu);
    registrations.push_back(port);
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] { rt.Block(statusward::UpdateAgentConfig(state, Config("9443", "x"), registrar)); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(registrations, std::vector<std::string>{"9443"});
}

// A burst of updates naming a new port each, with passes that take a while: one pass at a time, the
// pass running when newer ports arrive stops, the ports in between get none, and the newest port is
// the one registered last. Every call returns once a pass for its port or a newer one has ended.
TEST(UpdateAgentConfig, BurstOfPortsRegistersTheNewestLastOnePassAtATime) {
  runtime::Runtime rt({.threads = 4});
  statusward::AgentState state(rt);
  state.Update([](acfg::ConfigState&, std::string& port) { port = "8000"; });
  std::mutex mu;
  std::vector<std::string> completed;  // ports whose pass ran to its end
  std::vector<std::string> stopped;    // ports whose pass saw itself superseded
  int running = 0, most_at_once = 0;
  statusward::Registrar registrar = OffLoop(rt, [&](const std::string& port, const statusward::Superseded& superseded) {
    {
      std::lock_guard lock(mu);
      most_at_once = std::max(most_at_once, ++running);
    }
    // A pass of several requests: it looks for a newer port before each one.
    bool was_superseded = false;
    for (int request = 0; request < 20 && !was_superseded; ++request) {
      std::this_thread::sleep_for(10ms);
      was_superseded = superseded();
    }
    std::lock_guard lock(mu);
    --running;
    (was_superseded ? stopped : completed).push_back(port);
  });
  constexpr int kUpdates = 100;
  std::vector<boost::asio::awaitable<void>> updates;
  for (int i = 0; i < kUpdates; ++i)
    updates.push_back(statusward::UpdateAgentConfig(state, Config(std::to_string(9001 + i), "x"), registrar));
  rt.Block(runtime::WaitAll(std::move(updates)));

  std::lock_guard lock(mu);
  EXPECT_EQ(most_at_once, 1);
  ASSERT_FALSE(completed.empty());
  EXPECT_EQ(completed.back(), state.registeredAgentPort()) << "the newest port is registered last";
  // Bounded whatever the burst: a pass for the newest port at the time each one starts, each cut
  // short as soon as a newer one comes (two or three here; more only on a very slow machine).
  EXPECT_LE(completed.size() + stopped.size(), 10u);
  EXPECT_EQ(completed.size(), 1u) << "only the newest port's pass runs to its end";
}

}  // namespace
