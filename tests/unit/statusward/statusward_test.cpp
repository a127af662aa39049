// The health agent's start-up search for OSTRA (two attempts, 120 s then 240 s, on an injected
// sleeper) and its configuration update (the one lock over the configuration and the registered port).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../cluster/log_capture.hpp"
#include "lifecycle.hpp"
#include "rpc_service.hpp"
#include "runtime/fake_time.hpp"
#include "state.hpp"

namespace {

using namespace std::chrono_literals;
using cluster_test::LogCapture;

struct FakeDirectory {
  int failures = 0;  // attempts that fail before one succeeds
  int attempts = 0;
  statusward::DiscoveryAttempt Attempt() {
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
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ((*found)->ServerName, "agent.test");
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

TEST(UpdateAgentConfig, RegistersAgainOnlyWhenAKnownPortMoves) {
  struct Case {
    const char* name;
    std::string registered, pushed;
    std::vector<std::string> registrations;
    std::string registered_after;
  } cases[] = {
      {"same port", "8000", "8000", {}, "8000"},
      {"new port", "8000", "9443", {"9443"}, "9443"},
      {"no port fetched", "", "9443", {}, ""},
      {"port removed", "8000", "", {""}, ""},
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
    statusward::Registrar registrar = [&](const std::string& port) {
      // The pass runs while the call waits for it, off the event loop, with the new port settled.
      EXPECT_EQ(state.registeredAgentPort(), port);
      std::lock_guard lock(mu);
      registrations.push_back(port);
    };
    rt.Block(statusward::UpdateAgentConfig(state, Config(c.pushed, "new"), registrar));
    EXPECT_EQ(registrations, c.registrations);
    EXPECT_EQ(state.registeredAgentPort(), c.registered_after);
    EXPECT_EQ(state.config().CurrentConfig().Asi.Id, "new");  // replaced in full whatever the port
    EXPECT_EQ(state.config().CurrentConfig().Asi.AgtPort, c.pushed);
  }
}

TEST(UpdateAgentConfig, ConcurrentUpdatesToOneNewPortRegisterItOnce) {
  runtime::Runtime rt({.threads = 2});
  statusward::AgentState state(rt);
  state.Update([](acfg::ConfigState&, std::string& port) { port = "8000"; });
  std::mutex mu;
  std::vector<std::string> registrations;
  statusward::Registrar registrar = [&](const std::string& port) {
    std::lock_guard lock(mu);
    registrations.push_back(port);
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] { rt.Block(statusward::UpdateAgentConfig(state, Config("9443", "x"), registrar)); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(registrations, std::vector<std::string>{"9443"});
}

}  // namespace
