// hubward's configuration lifecycle with everything outside it replaced: the bootstrap's two
// discovery waits on injected time, the start-up propagation against the local copy, the pushed
// update's answers and port check, and the delayed restart through the process runner.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../cluster/log_capture.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "bootstrap.hpp"
#include "config_update.hpp"
#include "restart.hpp"
#include "runtime/fake_time.hpp"
#include "state.hpp"

namespace {

namespace fs = std::filesystem;
using agentrpc::AgtOstraInfo;
using boost::asio::awaitable;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

AgtOstraInfo Record(const std::string& port) {
  AgtOstraInfo r;
  r.Agi.Version = 3;
  r.Agi.Fdn = "O=corp";
  r.Asi.Fdn = "CN=fs1,OU=srv,O=corp";
  r.Asi.GatewayServers = std::vector<std::string>{"gw.test:8443"};
  r.Asi.AgtPort = port;
  return r;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One agent on injected time, with the services' fan-out, the local copy and the service manager
// captured.
class ConfigLifecycle : public ::testing::Test {
 protected:
  ConfigLifecycle() {
    char tmpl[] = "/tmp/hubward-cfg-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    deps_.copy_path = (dir_ / ".configipc.conf").string();
    deps_.fanout = [this](AgtOstraInfo r) -> awaitable<void> {
      std::lock_guard lock(mu_);
      told_.push_back(std::move(r));
      co_return;
    };
    deps_.restart.run = [this](const base::ProcessSpec& job) {
      std::lock_guard lock(mu_);
      restarts_.push_back(job.program + " " + job.args.at(0) + " " + job.args.at(1));
      restarted_.set_value();
      base::ProcessResult r;
      r.exit_code = restart_status_;
      r.out = "restart output\n";
      return r;
    };
  }
  ~ConfigLifecycle() override { fs::remove_all(dir_); }

  std::vector<AgtOstraInfo> told() {
    std::lock_guard lock(mu_);
    return told_;
  }
  std::string copy() const { return Slurp(deps_.copy_path); }
  void WriteCopy(const std::string& text) const { std::ofstream(deps_.copy_path, std::ios::binary) << text; }

  rest::Response Post(const std::string& body) {
    rest::Request req;
    req.method = "POST";
    req.path = "/api/v1/updateagentconfig";
    req.body = body;
    rest::Response res;
    rt_.Block(hubward::UpdateAgentConfig(state_, req, res, deps_));
    return res;
  }
  static std::string Json(const AgtOstraInfo& r) { return *base::JsonMarshal(r); }

  cluster_test::LogCapture log_;
  std::shared_ptr<runtime::FakeTime> time_ = std::make_shared<runtime::FakeTime>();
  runtime::Runtime rt_{{.threads = 1, .clock = time_, .sleeper = time_}};
  hubward::AgentState state_{rt_};
  fs::path dir_;
  hubward::ConfigDeps deps_;
  std::mutex mu_;
  std::vector<AgtOstraInfo> told_;
  std::vector<std::string> restarts_;
  std::promise<void> restarted_;
  int restart_status_ = 0;
};

// --- start-up ---------------------------------------------------------------------------------

struct BootstrapCase {
  const char* name;
  int failures;                          // discoveries that fail before one succeeds (2: none does)
  std::vector<runtime::Duration> waits;  // the sleeps taken
  std::vector<std::string> logs;
  std::string port;                      // agentPort afterwards
  std::string fetched_port;              // what OSTRA's record names
};

TEST_F(ConfigLifecycle, BootstrapDiscoveryAttemptsWaitsAndPort) {
  const std::string err = "error: Unable to fetch OSTRA configuration with error ldap down, going to sleep for ";
  const std::vector<BootstrapCase> cases = {
      {"found at once", 0, {}, {}, "9100", "9100"},
      {"found on the second attempt", 1, {120s}, {err + "120 seconds."}, "9100", "9100"},
      {"an empty port stays empty", 0, {}, {}, "", ""},
      {"never found: default port after 120 s and 240 s",
       2,
       {120s, 240s},
       {err + "120 seconds.", err + "240 seconds.",
        "info: Unable to fetch OSTRA configuration, Continuing with default port"},
       "8000",
       ""},
  };
  for (const BootstrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto time = std::make_shared<runtime::FakeTime>();
    runtime::Runtime rt({.threads = 1, .clock = time, .sleeper = time});
    hubward::AgentState state(rt);
    cluster_test::LogCapture log;
    told_.clear();
    fs::remove(deps_.copy_path);

    int discoveries = 0;
    hubward::BootstrapDeps deps;
    deps.config = deps_;
    deps.discover = [&]() -> base::Result<std::shared_ptr<discovery::OstraInfo>> {
      if (discoveries++ < c.failures) return base::NewError("ldap down");
      auto found = std::make_shared<discovery::OstraInfo>();
      found->ConfigServers = {"ostra.test:8443"};
      return found;
    };
    std::vector<std::string> fetched_from;
    deps.fetch = [&](const discovery::OstraInfo& ostra) -> std::optional<AgtOstraInfo> {
      fetched_from = ostra.ConfigServers;
      return Record(c.fetched_port);
    };

    EXPECT_TRUE(hubward::Bootstrap(state, deps));
    EXPECT_EQ(discoveries, std::min(c.failures + 1, hubward::kDiscoveryAttempts));
    EXPECT_EQ(time->sleeps(), c.waits);
    std::vector<std::string> logs;
    for (const std::string& e : log.Entries())
      if (e.rfind("debug:", 0) != 0) logs.push_back(e);  // the propagation's own lines are its tests'
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(state.agentPort(), c.port);

    // The services hear of the record (the copy was missing), which is what the copy then holds.
    const AgtOstraInfo expected = c.failures >= 2 ? hubward::FallbackRecord() : Record(c.fetched_port);
    ASSERT_EQ(told().size(), 1u);
    EXPECT_TRUE(base::RecordsEqual(told()[0], expected));
    EXPECT_EQ(copy(), Json(expected));
    if (c.failures < 2) {
      EXPECT_THAT(fetched_from, ElementsAre("ostra.test:8443"));
    }
  }
}

TEST_F(ConfigLifecycle, FallbackRecordHoldsOnlyTheDefaultPort) {
  AgtOstraInfo expected;
  expected.Asi.AgtPort = "8000";
  EXPECT_TRUE(base::RecordsEqual(hubward::FallbackRecord(), expected));
  EXPECT_EQ(Json(hubward::FallbackRecord()),
            R"({"Agi":{"version":0,"fdn":"","useinsecure":""},"Asi":{"version":0,"fdn":"","id":"",)"
            R"("gatewayservers":null,"dataservers":null,"agentisenabled":"","agtport":"8000","rcagtport":"",)"
            R"("scanport":"","throttleenabled":"","throttleduration":0,"Throttlefilelimit":0,)"
            R"("IsOfflineModeActive":"","loglvl":""}})");
}

TEST_F(ConfigLifecycle, StartUpCopyEqualToTheRecordTellsNobodyAndWritesNothing) {
  const AgtOstraInfo record = Record("8000");
  // Same record, other spacing and key order: still equal.
  std::string spaced = Json(record);
  spaced.insert(1, "\n  ");
  spaced.replace(spaced.find(R"("version":3,"fdn":"O=corp")"), 26, R"("fdn" : "O=corp", "version" : 3)");
  WriteCopy(spaced);
  ASSERT_TRUE(hubward::readconfigfile(deps_.copy_path).ok());

  EXPECT_EQ(hubward::CheckAndUpdateTheClients(rt_, record, deps_), nullptr);
  EXPECT_THAT(told(), IsEmpty());
  EXPECT_EQ(copy(), spaced);
  EXPECT_THAT(log_.Entries(), IsEmpty());
}

TEST_F(ConfigLifecycle, StartUpCopyThatDiffersOrCannotBeReadIsReplaced) {
  AgtOstraInfo empty_list = Record("8000");
  empty_list.Asi.DataServers = std::vector<std::string>{};
  AgtOstraInfo null_list = empty_list;
  null_list.Asi.DataServers.reset();
  struct Case {
    const char* name;
    std::optional<std::string> copy;  // none: no file
    std::string read_error;
  };
  const std::vector<Case> cases = {
      {"no copy", std::nullopt, "open " + deps_.copy_path + ": no such file or directory"},
      {"not JSON", "{\"Agi\":", "unexpected end of JSON input"},
      {"a null list where the record has an empty one", Json(null_list), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_test::LogCapture log;
    told_.clear();
    fs::remove(deps_.copy_path);
    if (c.copy) WriteCopy(*c.copy);

    EXPECT_EQ(hubward::CheckAndUpdateTheClients(rt_, empty_list, deps_), nullptr);
    ASSERT_EQ(told().size(), 1u);
    EXPECT_TRUE(base::RecordsEqual(told()[0], empty_list));
    EXPECT_EQ(copy(), Json(empty_list));
    EXPECT_EQ(fs::status(deps_.copy_path).permissions() & fs::perms::all,
              c.copy ? fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read
                     : fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> expected;
    if (!c.read_error.empty()) expected.push_back("debug: Error while reading the conf file, err: " + c.read_error);
    expected.push_back("debug: Updating the conf file with latest configurations : " + base::Sprintf("%+v", empty_list));
    EXPECT_EQ(log.Entries(), expected);
  }
}

TEST_F(ConfigLifecycle, StartUpCopyThatCannotBeWrittenIsLoggedAndReturned) {
  deps_.copy_path = (dir_ / "missing" / ".configipc.conf").string();
  base::Error err = hubward::CheckAndUpdateTheClients(rt_, Record("8000"), deps_);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(told().size(), 1u);
  EXPECT_EQ(log_.Entries().back(), "error: Error while writing the conf file, err : open " + deps_.copy_path +
                                       ": no such file or directory");
}

// --- pushed updates ---------------------------------------------------------------------------

TEST_F(ConfigLifecycle, UpdateWithTheSamePortAnswers200AndRewritesTheCopy) {
  WriteCopy("stale");
  const AgtOstraInfo record = Record("8000");
  rest::Response res = Post(Json(record));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  ASSERT_EQ(told().size(), 1u);
  EXPECT_TRUE(base::RecordsEqual(told()[0], record));
  EXPECT_EQ(copy(), Json(record));
  EXPECT_TRUE(base::RecordsEqual(state_.config().CurrentConfig(), record));
  EXPECT_EQ(state_.config().AuthServerHost(), "gw.test:8443");
  EXPECT_EQ(state_.agentPort(), "8000");
  EXPECT_THAT(time_->sleeps(), IsEmpty());  // no restart task
  EXPECT_THAT(log_.Entries(), ::testing::Not(::testing::Contains(HasSubstr("Agent port changed"))));
}

TEST_F(ConfigLifecycle, NewPortRestartsOnceAfterTenSeconds) {
  rest::Response res = Post(Json(Record("9100")));
  EXPECT_EQ(res.status, 200);
  ASSERT_EQ(restarted_.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(state_.agentPort(), "9100");
  {
    std::lock_guard lock(mu_);
    EXPECT_THAT(restarts_, ElementsAre("systemctl restart brel-hubward.service"));
  }
  EXPECT_THAT(time_->sleeps(), ElementsAre(10s));

  // The same new port again: agentPort already holds it, nothing more starts.
  EXPECT_EQ(Post(Json(Record("9100"))).status, 200);
  EXPECT_EQ(told().size(), 2u);
  int announced = 0;
  for (const std::string& e : log_.Entries()) announced += e == "debug: Agent port changed so hubward will be restarted...";
  EXPECT_EQ(announced, 1);
  EXPECT_THAT(time_->sleeps(), ElementsAre(10s));
}

TEST_F(ConfigLifecycle, EmptyAgentPortNeverRestarts) {
  state_.Update([](hubward::AgentState::Values& v) { v.agentPort = ""; });
  EXPECT_EQ(Post(Json(Record("9100"))).status, 200);
  EXPECT_EQ(state_.agentPort(), "");
  EXPECT_THAT(time_->sleeps(), IsEmpty());
  EXPECT_EQ(copy(), Json(Record("9100")));
}

TEST_F(ConfigLifecycle, UpdatesThatAreRefusedChangeNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"Agi\": nope}",
       R"x({"error":{"code":"ErrInternalError","message":"An internal error occurred","detail":"Error in decoding agent configuration information, invalid character 'o' in literal null (expecting 'u')"}})x"},
      {"a port that is no TCP port", Json(Record("80; reboot")),
       R"x({"error":{"code":"ErrInternalError","message":"An internal error occurred","detail":"Agent port \"80; reboot\" is not a decimal TCP port (1 to 65535)"}})x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rest::Response res = Post(c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, c.detail + "\n");
  }
  EXPECT_THAT(told(), IsEmpty());
  EXPECT_FALSE(fs::exists(deps_.copy_path));
  EXPECT_EQ(state_.agentPort(), "8000");
  EXPECT_THAT(time_->sleeps(), IsEmpty());
}

TEST_F(ConfigLifecycle, UpdateWithoutGatewayServerIsTakenAndKeepsTheHosts) {
  ASSERT_EQ(Post(Json(Record("8000"))).status, 200);
  AgtOstraInfo bare = Record("8000");
  bare.Asi.GatewayServers = std::vector<std::string>{};
  EXPECT_EQ(Post(Json(bare)).status, 200);
  EXPECT_EQ(state_.config().AuthServerHost(), "gw.test:8443");
  EXPECT_TRUE(base::RecordsEqual(state_.config().CurrentConfig(), bare));
  EXPECT_EQ(copy(), Json(bare));
}

TEST_F(ConfigLifecycle, FailedRestartIsLoggedWithItsOutput) {
  restart_status_ = 1;
  rt_.Block(hubward::RestartHubward(rt_, deps_.restart));
  EXPECT_THAT(time_->sleeps(), ElementsAre(10s));
  EXPECT_THAT(log_.Entries(), ElementsAre("error: Failed to restart hubward exit status 1 restart output\n"));
}

}  // namespace
