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
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../cluster/log_capture.hpp"
#include "json/json.hpp"
#include "base/record.hpp"
#include "bootstrap.hpp"
#include "config_update.hpp"
#include "restart.hpp"
#include "runtime/fake_time.hpp"
#include "state.hpp"
#include "test_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using agentrpc::AgtOstraInfo;
using boost::asio::awaitable;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Leaves DataServers unset, so it is written as null. Two calls with the same port give equal
// records, which lets tests build the expected value afresh.
AgtOstraInfo Record(const std::string& port) {
  AgtOstraInfo r;
  r.Agi.Version = 3;
  r.Agi.Fdn = "O=corp";
  r.Asi.Fdn = "CN=fs1,OU=srv,O=corp";
  r.Asi.GatewayServers = std::vector<std::string>{"gw.test:8443"};
  r.Asi.AgtPort = port;
  return r;
}

// A file that cannot be opened gives an empty string, so a missing copy shows up as a mismatch in
// the comparison and not as an exception.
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
    // Stands in for telling the services: it keeps the record and finishes at once. The lock is
    // needed because the coroutine can run on the runtime's thread while the test reads told_.
    deps_.fanout = [this](AgtOstraInfo r) -> awaitable<void> {
      std::lock_guard lock(mu_);
      told_.push_back(std::move(r));
      co_return;
    };
    processes_->Set([this](const runtime::ProcessSpec& job) {
      std::lock_guard lock(mu_);
      restarts_.push_back(job.program + " " + job.args.at(0) + " " + job.args.at(1));
      // A promise takes one value, so this runner serves a single restart. Tests that cause more
      // of them install a runner of their own.
      restarted_.set_value();
      runtime::ProcessResult r;
      r.exit_code = restart_status_;
      r.out = "restart output\n";
      return r;
    });
  }
  ~ConfigLifecycle() override { fs::remove_all(dir_); }

  // Returns a copy made under the lock, so the caller can look through it while further updates
  // arrive.
  std::vector<AgtOstraInfo> told() {
    std::lock_guard lock(mu_);
    return told_;
  }
  std::string copy() const { return Slurp(deps_.copy_path); }
  void WriteCopy(const std::string& text) const { std::ofstream(deps_.copy_path, std::ios::binary) << text; }

  // Calls the handler directly, with no HTTP server between, and returns once its coroutine has
  // ended. A restart it schedules may still be running then.
  rest::Response Post(const std::string& body) {
    rest::Request req;
    req.method = "POST";
    req.path = "/api/v1/updateagentconfig";
    req.body = body;
    rest::Response res;
    rt_.Block(hubward::UpdateAgentConfig(state_, req, res, deps_));
    return res;
  }
  // Uses the same encoder as the expected copies, so tests can compare a file with a record as
  // text. An encoding error is not handled.
  static std::string Json(const AgtOstraInfo& r) { return *base::JsonMarshal(r); }

  cluster_test::LogCapture log_;
  // One object is both clock and sleeper, so the waits asked for can be read back from sleeps() as
  // exact durations.
  std::shared_ptr<runtime::FakeTime> time_ = std::make_shared<runtime::FakeTime>();
  // The service manager: records the restart and answers as the test says.
  std::shared_ptr<testsupport::ScriptedProcesses> processes_ = std::make_shared<testsupport::ScriptedProcesses>();
  // Declared after time_ and processes_ because its initialiser uses both, and before state_,
  // which is built on it. Members are initialised in this order.
  runtime::Runtime rt_{{.threads = 1, .clock = time_, .sleeper = time_, .processes = processes_}};
  hubward::AgentState state_{rt_};
  fs::path dir_;
  hubward::ConfigDeps deps_;
  std::mutex mu_;
  std::vector<AgtOstraInfo> told_;
  std::vector<std::string> restarts_;
  std::promise<void> restarted_;
  // The exit code the fixture's runner reports; a test sets it before the restart to play a
  // service manager that refuses.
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
    // Clock, runtime, state and log are new for each case, so sleeps and lines do not add up
    // across cases. The told records and the copy belong to the fixture and are cleared by hand
    // below.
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
      // Counts each call, then fails the first c.failures of them. With failures = 1, call 0 fails
      // and call 1 finds the server.
      if (discoveries++ < c.failures) return base::NewError("ldap down");
      auto found = std::make_shared<discovery::OstraInfo>();
      found->ConfigServers = {"ostra.test:8443"};
      return found;
    };
    std::vector<std::string> fetched_from;
    deps.fetch = [&](const discovery::OstraInfo& ostra) -> std::optional<AgtOstraInfo> {
      // Kept so the check below can show that the fetch was given the servers that discovery
      // found.
      fetched_from = ostra.ConfigServers;
      return Record(c.fetched_port);
    };

    // True is expected in the fallback case as well: failing to find a server does not stop the
    // agent from starting.
    EXPECT_TRUE(hubward::Bootstrap(state, "https://", deps));
    // No failure means 1 call and one failure means 2. Two failures would ask for a third, which
    // the attempt limit cuts off.
    EXPECT_EQ(discoveries, std::min(c.failures + 1, agentmain::kDiscoveryAttempts));
    // In the last case there is a sleep after the final failed attempt too, 240 s, before the
    // default port is taken.
    EXPECT_EQ(time->sleeps(), c.waits);
    std::vector<std::string> logs;
    for (const std::string& e : log.Entries())
      if (e.rfind("debug:", 0) != 0) logs.push_back(e);  // the propagation's own lines are its tests'
    EXPECT_EQ(logs, c.logs);
    // An empty port in the fetched record is kept as empty and not turned into "8000"; that value
    // comes from the fallback record.
    EXPECT_EQ(state.agentPort(), c.port);

    // The services hear of the record (the copy was missing), which is what the copy then holds.
    const AgtOstraInfo expected = c.failures >= 2 ? hubward::FallbackRecord() : Record(c.fetched_port);
    ASSERT_EQ(told().size(), 1u);
    EXPECT_TRUE(base::RecordsEqual(told()[0], expected));
    EXPECT_EQ(copy(), Json(expected));
    // In the fallback case no discovery result exists to fetch from, so the server list is not
    // checked.
    if (c.failures < 2) {
      EXPECT_THAT(fetched_from, ElementsAre("ostra.test:8443"));
    }
  }
}

TEST_F(ConfigLifecycle, FallbackRecordHoldsOnlyTheDefaultPort) {
  AgtOstraInfo expected;
  expected.Asi.AgtPort = "8000";
  // Checked as a record and then as text, since the text is what ends up in the copy: the unset
  // lists must come out as null, not [].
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
  // Position 1 is just after the opening brace, where white space is allowed.
  spaced.insert(1, "\n  ");
  // The 26 characters replaced are exactly the text searched for; a change to that text must
  // change the number as well.
  spaced.replace(spaced.find(R"("version":3,"fdn":"O=corp")"), 26, R"("fdn" : "O=corp", "version" : 3)");
  WriteCopy(spaced);
  // Makes sure the edited text still decodes. Otherwise a mistake in the edits would look like a
  // failure of the comparison below.
  ASSERT_TRUE(hubward::readconfigfile(deps_.copy_path).ok());

  EXPECT_EQ(hubward::CheckAndUpdateTheClients(state_, record, deps_), nullptr);
  EXPECT_THAT(told(), IsEmpty());
  // The copy still has its odd spacing, which a rewrite, compact as it is, would have removed.
  EXPECT_EQ(copy(), spaced);
  EXPECT_THAT(log_.Entries(), IsEmpty());
}

TEST_F(ConfigLifecycle, StartUpCopyThatDiffersOrCannotBeReadIsReplaced) {
  // The two records differ in DataServers alone, [] here and null in the other. That is enough for
  // the copy to count as different.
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

    EXPECT_EQ(hubward::CheckAndUpdateTheClients(state_, empty_list, deps_), nullptr);
    ASSERT_EQ(told().size(), 1u);
    EXPECT_TRUE(base::RecordsEqual(told()[0], empty_list));
    EXPECT_EQ(copy(), Json(empty_list));
    // Replaced, not rewritten: owner-only whatever the file it replaced allowed.
    EXPECT_EQ(fs::status(deps_.copy_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> expected;
    // A copy that cannot be read adds a line with the reason before the update line. One that
    // reads well but differs gives the update line alone.
    if (!c.read_error.empty()) expected.push_back("debug: Error while reading the conf file, err: " + c.read_error);
    expected.push_back("debug: Updating the conf file with latest configurations : " + base::Sprintf("%+v", empty_list));
    EXPECT_EQ(log.Entries(), expected);
  }
}

TEST_F(ConfigLifecycle, StartUpCopyThatCannotBeWrittenIsLoggedAndReturned) {
  // The directory is missing, so reading the copy fails as well as writing it. The failed read is
  // no reason to stop; the failed write is what gets returned.
  deps_.copy_path = (dir_ / "missing" / ".configipc.conf").string();
  base::Error err = hubward::CheckAndUpdateTheClients(state_, Record("8000"), deps_);
  ASSERT_NE(err, nullptr);
  // The services are told of the record even though the copy could not be kept.
  EXPECT_EQ(told().size(), 1u);
  // Looks at the last entry, because debug lines about the read and the update come before the
  // error.
  EXPECT_EQ(log_.Entries().back(), "error: Error while writing the conf file, err : open " + deps_.copy_path +
                                       ": no such file or directory");
}

// --- pushed updates ---------------------------------------------------------------------------

TEST_F(ConfigLifecycle, UpdateWithTheSamePortAnswers200AndRewritesTheCopy) {
  // Not valid JSON, to show that a pushed update replaces the copy whatever it holds.
  WriteCopy("stale");
  const AgtOstraInfo record = Record("8000");
  rest::Response res = Post(Json(record));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  ASSERT_EQ(told().size(), 1u);
  EXPECT_TRUE(base::RecordsEqual(told()[0], record));
  EXPECT_EQ(copy(), Json(record));
  EXPECT_TRUE(base::RecordsEqual(state_.config().CurrentConfig(), record));
  // The host comes from the pushed record's gateway list, so this shows the update reached the
  // live configuration and not just the file.
  EXPECT_EQ(state_.config().AuthServerHost(), "gw.test:8443");
  EXPECT_EQ(state_.agentPort(), "8000");
  EXPECT_THAT(time_->sleeps(), IsEmpty());  // no restart task
  EXPECT_THAT(log_.Entries(), ::testing::Not(::testing::Contains(HasSubstr("Agent port changed"))));
}

TEST_F(ConfigLifecycle, NewPortRestartsOnceAfterTenSeconds) {
  rest::Response res = Post(Json(Record("9100")));
  EXPECT_EQ(res.status, 200);
  // The handler answers before the restart runs, so the test has to wait for the runner to be
  // called. The 30 s are real time, a bound for a slow machine.
  ASSERT_EQ(restarted_.get_future().wait_for(30s), std::future_status::ready);
  // The new port is in the state although the agent has yet to be restarted; the next push is
  // compared with this value.
  EXPECT_EQ(state_.agentPort(), "9100");
  {
    std::lock_guard lock(mu_);
    EXPECT_THAT(restarts_, ElementsAre("systemctl restart brel-hubward.service"));
  }
  EXPECT_THAT(time_->sleeps(), ElementsAre(10s));

  // The same new port again: agentPort already holds it, nothing more starts.
  EXPECT_EQ(Post(Json(Record("9100"))).status, 200);
  // The repeated record still goes to the services. What it must not do is announce or schedule a
  // second restart.
  EXPECT_EQ(told().size(), 2u);
  int announced = 0;
  for (const std::string& e : log_.Entries()) announced += e == "debug: Agent port changed so hubward will be restarted...";
  EXPECT_EQ(announced, 1);
  // Still the one sleep from the first push; a second restart task would have added another 10 s.
  EXPECT_THAT(time_->sleeps(), ElementsAre(10s));
}

// An empty port is the default one: only a record that moves the port the agent listens on restarts it.
TEST_F(ConfigLifecycle, EmptyAgentPortCountsAsTheDefault) {
  struct Case {
    const char* name;
    std::string in_use, pushed;
    bool restarts;
    std::string after;  // agentPort afterwards
  };
  const std::vector<Case> cases = {
      {"empty, then a new port", "", "9444", true, "9444"},
      {"empty, then the default spelled out", "", "8000", false, ""},
      {"the default, then empty", "8000", "", false, "8000"},
      {"another port, then empty", "9100", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, since a restart left pending by one would affect the next. The
    // runtime is shared.
    hubward::AgentState state(rt_);
    state.Update([&](hubward::AgentState::Values& v) { v.agentPort = c.in_use; });
    // Replaces the fixture's runner, whose promise cannot be set twice, as two of the cases
    // restart. It reports success because a refused restart clears restartPending, the flag
    // checked at the end.
    processes_->Set([](const runtime::ProcessSpec&) { return runtime::ProcessResult{.exit_code = 0}; });
    rest::Request req;
    req.body = Json(Record(c.pushed));
    rest::Response res;
    rt_.Block(hubward::UpdateAgentConfig(state, req, res, deps_));
    EXPECT_EQ(res.status, 200);
    // When both sides mean the default port, the state keeps its old spelling: "" stays "" after
    // "8000", and "8000" stays after "". A real change stores the pushed text, even an empty one.
    EXPECT_EQ(state.agentPort(), c.after);
    // The copy holds the pushed record as it came, also where agentPort kept its earlier spelling.
    EXPECT_EQ(copy(), Json(Record(c.pushed)));
    EXPECT_EQ(state.Load().restartPending, c.restarts);
  }
}

TEST_F(ConfigLifecycle, UpdatesThatAreRefusedChangeNothing) {
  AgtOstraInfo huge = Record("9100");
  // Carries port 9100, so if it were taken by mistake the port check at the end would show it.
  huge.Asi.Id.assign(hubward::kMaxCopyBytes, 'x');
  const std::string huge_json = Json(huge);
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string detail;
  };
  // The third body is 9 << 20 = 9437184 spaces, over the limit of 8388608. It gets 413 and not the
  // 400 of a decoding error, so its length is judged before it is decoded. The last body is a
  // little over 1 MiB: it passes that limit and fails the smaller one for the copy.
  const std::vector<Case> cases = {
      {"not JSON", "{\"Agi\": nope}", 400,
       R"x({"error":{"code":"ErrInternalError","message":"An internal error occurred","detail":"Error in decoding agent configuration information, invalid character 'o' in literal null (expecting 'u')"}})x"},
      {"a port that is no TCP port", Json(Record("80; reboot")), 400,
       R"x({"error":{"code":"ErrInternalError","message":"An internal error occurred","detail":"Agent port \"80; reboot\" is not a decimal TCP port (1 to 65535)"}})x"},
      {"a body too large to hold a record worth keeping", std::string(9 << 20, ' '), 413,
       R"x({"error":{"code":"ErrInternalError","message":"An internal error occurred","detail":"Agent configuration body of 9437184 bytes is over the limit of 8388608 bytes"}})x"},
      {"a record too large to keep", huge_json, 413,
       R"x({"error":{"code":"ErrInternalError","message":"An internal error occurred","detail":"Agent configuration of )x" +
           std::to_string(huge_json.size()) + R"x( bytes is over the limit of 1048576 bytes"}})x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rest::Response res = Post(c.body);
    EXPECT_EQ(res.status, c.status);
    // The error body ends with a line break, which the texts in the table leave out.
    EXPECT_EQ(res.body, c.detail + "\n");
  }
  // Looked at once after all the cases. They share one state and one path, so a trace left by any
  // of them would still be there.
  EXPECT_THAT(told(), IsEmpty());
  EXPECT_FALSE(fs::exists(deps_.copy_path));
  EXPECT_EQ(state_.agentPort(), "8000");
  EXPECT_THAT(time_->sleeps(), IsEmpty());
}

TEST_F(ConfigLifecycle, UpdateWithoutGatewayServerIsTakenAndKeepsTheHosts) {
  ASSERT_EQ(Post(Json(Record("8000"))).status, 200);
  AgtOstraInfo bare = Record("8000");
  // Present but empty, so there is no host to take from this record.
  bare.Asi.GatewayServers = std::vector<std::string>{};
  EXPECT_EQ(Post(Json(bare)).status, 200);
  // The host from the first push stays in use, while the current record and the copy take the new
  // one as it is, empty list included.
  EXPECT_EQ(state_.config().AuthServerHost(), "gw.test:8443");
  EXPECT_TRUE(base::RecordsEqual(state_.config().CurrentConfig(), bare));
  EXPECT_EQ(copy(), Json(bare));
}

TEST_F(ConfigLifecycle, FailedRestartIsLoggedWithItsOutput) {
  restart_status_ = 1;
  // Runs the restart task itself and waits for its end, so the log can be read straight away
  // without the promise.
  rt_.Block(hubward::RestartHubward(rt_));
  EXPECT_THAT(time_->sleeps(), ElementsAre(10s));
  // The line joins the exit status and the tool's output, whose own line break is kept.
  EXPECT_THAT(log_.Entries(), ElementsAre("error: Failed to restart hubward exit status 1 restart output\n"));
}

// --- updates that overlap, outlive their request, or join a pending restart --------------------

// Polls `done` for up to 10 s.
template <class P>
bool Eventually(P done) {
  // 1000 rounds of 10 ms make about 10 s. The check after the loop catches a change that came
  // during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A gate the test opens; the fan-out or the service manager waits on it off the loop.
struct Gate {
  std::promise<void> open;
  // Built from the promise above, so that one has to be declared first. A shared future can be
  // waited on repeatedly, as the runner below does for each restart.
  std::shared_future<void> opened = open.get_future().share();
};

TEST_F(ConfigLifecycle, PortChangesWhileARestartIsPendingJoinIt) {
  Gate tool;
  int runs = 0;
  processes_->Set([&](const runtime::ProcessSpec&) {
    // Holds the first restart in the runner until the test opens the gate, so it is still pending
    // during all the pushes below.
    tool.opened.wait();
    std::lock_guard lock(mu_);
    ++runs;
    return runtime::ProcessResult{.exit_code = 1};  // the service manager refuses: the agent stays where it is
  });
  // 50 pushes, each with a port different from the last, so each would call for a restart if none
  // were pending.
  for (int port = 9101; port <= 9150; ++port) ASSERT_EQ(Post(Json(Record(std::to_string(port)))).status, 200);
  // The changes that join the pending restart still update the port, so the state ends at the
  // newest one.
  EXPECT_EQ(state_.agentPort(), "9150");
  EXPECT_TRUE(state_.Load().restartPending);
  int announced = 0;
  for (const std::string& e : log_.Entries()) announced += e == "debug: Agent port changed so hubward will be restarted...";
  EXPECT_EQ(announced, 1);

  tool.open.set_value();
  // Waits for the flag and not for the run count: the count goes up inside the runner, before its
  // refusal has been dealt with.
  ASSERT_TRUE(Eventually([&] { return !state_.Load().restartPending; }));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(runs, 1);
  }
  // The failed restart is no longer pending: the next change schedules one again.
  ASSERT_EQ(Post(Json(Record("9151"))).status, 200);
  // The gate is already open, so this second run does not block. The lock guards the counter,
  // which the runner changes on another thread.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    return runs == 2;
  }));
  // One wait of 10 s for each restart scheduled, two in all, and none for the 49 pushes that
  // joined the first.
  EXPECT_THAT(time_->sleeps(), ElementsAre(10s, 10s));
}

TEST_F(ConfigLifecycle, UpdatesRunOneAtATimeInArrivalOrder) {
  Gate first_told;
  Gate release;
  deps_.fanout = [this, &first_told, &release](AgtOstraInfo r) -> awaitable<void> {
    // Read before the record is moved into told_ below, after which its port can no longer be
    // relied on.
    const bool first = r.Asi.AgtPort == "9101";
    {
      std::lock_guard lock(mu_);
      told_.push_back(std::move(r));
    }
    if (first) {
      first_told.open.set_value();
      // The wait is handed off the loop. The runtime has a single thread, and blocking it here
      // would keep the second request from being taken in at all.
      co_await rt_.Offload([&release] { release.opened.wait(); });
    }
  };
  std::thread a([&] { EXPECT_EQ(Post(Json(Record("9101"))).status, 200); });
  // The second push starts once the first is known to be in its fan-out, which fixes the order in
  // which they arrive.
  first_told.opened.wait();
  std::thread b([&] { EXPECT_EQ(Post(Json(Record("9102"))).status, 200); });
  // The second update has arrived while the first is still telling the services: it waits its turn.
  std::this_thread::sleep_for(300ms);
  // Had the second update run alongside the first, its record would be here too, since its fan-out
  // does not wait at the gate.
  EXPECT_EQ(told().size(), 1u);
  // The copy is written after the services have been told, so with the first fan-out held there is
  // no file yet.
  EXPECT_FALSE(fs::exists(deps_.copy_path));
  release.open.set_value();
  a.join();
  b.join();

  ASSERT_EQ(told().size(), 2u);
  EXPECT_EQ(told()[1].Asi.AgtPort, "9102");
  // Everything ends at the newer record.
  EXPECT_EQ(copy(), Json(Record("9102")));
  // Copy, current record and port are all checked, because updates that overlap could leave them
  // at different records.
  EXPECT_TRUE(base::RecordsEqual(state_.config().CurrentConfig(), Record("9102")));
  EXPECT_EQ(state_.agentPort(), "9102");
}

// The request is cancelled (its client gone) while the first service is being told: the update goes
// on to its end and the handler answers only then.
TEST_F(ConfigLifecycle, CancelledRequestStillCompletesItsUpdate) {
  Gate told_first, release;
  deps_.fanout = [this, &told_first, &release](AgtOstraInfo r) -> awaitable<void> {
    // Lets the test cancel while the update is in the middle of its fan-out, and not before it has
    // begun.
    told_first.open.set_value();
    co_await rt_.Offload([&release] { release.opened.wait(); });
    // The next service, as the real fan-out would dial it: a cancelled task would stop here.
    co_await rt_.Offload([this, &r] {
      std::lock_guard lock(mu_);
      told_.push_back(r);
    });
  };
  const AgtOstraInfo record = Record("9100");
  rest::Request req;
  req.body = Json(record);
  rest::Response res;
  boost::asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> ended;
  // Spawned by hand and not through Post(), which has no cancellation slot. The handler gets
  // references, so the request and response must stay alive until `ended` is set.
  boost::asio::co_spawn(rt_.executor(), hubward::UpdateAgentConfig(state_, req, res, deps_),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&ended](std::exception_ptr e) { ended.set_value(e); }));
  told_first.opened.wait();
  // The signal is emitted on the runtime's own thread, where the handler runs, because a
  // cancellation signal must not be used from two threads at once.
  rt_.Block([&cancel]() -> awaitable<void> {
    cancel.emit(boost::asio::cancellation_type::terminal);
    co_return;
  }());
  auto handler_done = ended.get_future();
  EXPECT_EQ(handler_done.wait_for(200ms), std::future_status::timeout);  // still waiting for its update

  release.open.set_value();
  ASSERT_EQ(handler_done.wait_for(30s), std::future_status::ready);
  // No exception: the handler came to its normal end and did not stop with a cancelled operation.
  EXPECT_EQ(handler_done.get(), nullptr);
  EXPECT_EQ(res.status, 200);
  // The record is stored after the gate, in the step a cancelled task would not have reached, so
  // one entry shows the fan-out went on.
  EXPECT_EQ(told().size(), 1u);
  EXPECT_EQ(copy(), Json(record));
  EXPECT_TRUE(base::RecordsEqual(state_.config().CurrentConfig(), record));
  EXPECT_EQ(state_.agentPort(), "9100");
  // Port 9100 differs from the 8000 in use, so the completed update also schedules a restart. The
  // test waits for it to reach the runner before the fixture goes away.
  ASSERT_EQ(restarted_.get_future().wait_for(30s), std::future_status::ready);
}

// A record whose texts and lists are as large as a push may carry: no log line of the update path
// gets near 64 KiB, and the copy still holds the record whole.
TEST_F(ConfigLifecycle, LogLinesOfALargeRecordStayShort) {
  AgtOstraInfo big = Record("8000");
  big.Asi.Id.assign(600'000, 'i');
  // Each entry takes 19 bytes as JSON: 16 characters, two quotes and a comma. That makes about
  // 380000 bytes, and with the 600000 of the id about 980000, just under the limit of 1048576.
  big.Asi.DataServers = std::vector<std::string>(20'000, "data.example:443");
  const std::string body = Json(big);
  ASSERT_LT(body.size(), hubward::kMaxCopyBytes);
  ASSERT_EQ(Post(body).status, 200);
  // The shortening applies to the log alone; the copy has to match the pushed body byte for byte.
  EXPECT_EQ(copy(), body);
  const std::vector<std::string> entries = log_.Entries();
  bool report = false;
  for (const std::string& e : entries) {
    // The limit is 65536 bytes. A failure prints the first 200 characters, so the report does not
    // repeat the oversized line.
    EXPECT_LT(e.size(), 64u << 10) << e.substr(0, 200);
    if (e.rfind("info: Agent config update values", 0) == 0) {
      report = true;
      // The old id is empty, which is why nothing stands between the equals sign and the arrow.
      EXPECT_THAT(e, HasSubstr("2: Id =  -> iiii"));
      EXPECT_THAT(e, HasSubstr("... (600000 bytes in all)"));
      EXPECT_THAT(e, HasSubstr("... (20000 elements in all)]"));
    }
  }
  // Without this, a log with no such line would pass, as the checks inside the loop would not have
  // run.
  EXPECT_TRUE(report);
}

}  // namespace
