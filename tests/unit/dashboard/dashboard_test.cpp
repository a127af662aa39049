// Registration with the dashboard: passes against a scripted OSTRA (a function in place of the HTTPS
// client) with the 1-second and retry waits on an injected clock, the retry task to its fatal end,
// and passes against the fake OSTRA over mutual TLS with tokens it issued itself.
#include "dashboard/dashboard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../cluster/log_capture.hpp"
#include "acfg/acfg.hpp"
#include "base/file.hpp"
#include "launcher.hpp"
#include "runtime/fake_time.hpp"
#include "tls/certs.hpp"

namespace {

using acfg::HttpReply;
using namespace std::chrono_literals;

// Expire in 2100: the refresh tasks these logins start sleep until the test ends.
constexpr char kAccess[] =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJmczEiLCJ0eXAiOiJhY2Nlc3MiLCJleHAiOjQxMDI0NDQ4MDB9.c2ln";
constexpr char kRefresh[] =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJmczEiLCJ0eXAiOiJyZWZyZXNoIiwiZXhwIjo0MTAyNDQ0ODAwfQ.c2ln";
constexpr char kRegisterUrl[] = "https://gw:9443/api/v1/dashboard/register";
constexpr char kServerFdn[] = "CN=fs1,O=corp";
constexpr char kOwnEntry[] = "{fs1 CN=fs1,O=corp fs1}";

// The agent's gateway rule over a test's configuration.
std::function<std::string()> Gateway(const acfg::ConfigState& config) {
  // The lambda holds config by reference and reads it at each call, so a configuration set after
  // the registrar is built still counts, and config must outlive each registrar that uses this
  // rule.
  return [&config] { return acfg::FirstGatewayServer(config.CurrentConfig()); };
}

base::Result<HttpReply> Status(long status, std::string body = "") { return HttpReply{status, std::move(body)}; }
base::Result<HttpReply> Down() { return base::NewError("dial tcp 10.0.0.9:9443: connect: connection refused"); }
// The status line and headers came, the body broke off.
base::Result<HttpReply> BodyBroken() { return ostraclient::BodyReadError("unexpected EOF"); }

// Builds the expected body as plain text, so field order and spacing are part of what the tests
// check. Nothing is escaped: names, hosts and FDNs given here must hold no quote or backslash.
std::string AgentJson(const std::string& name, bool cluster, const std::string& host, const std::string& fdn) {
  return R"({"name":")" + name + R"(","iscluster":)" + (cluster ? "true" : "false") + R"(,"host":")" + host +
         R"(","fdn":")" + fdn + R"(","capabilities":["dashboard"]})";
}

// One server "fs1" (DNS name fs1.corp) whose configuration names the gateway gw:9443. OSTRA logs it in
// and answers its registrations from `answers` (the last one repeats).
class Registration : public ::testing::Test {
 protected:
  Registration() {
    std::unique_lock lock(ostra);
    ostra.Fdn = kServerFdn;
    acfg::AgtOstraInfo record;
    record.Asi.GatewayServers = std::vector<std::string>{"gw:9443", "gw2"};
    config.SetCurrentConfig(record);
  }

  // Each call builds a fresh registrar over the same fixture state, so tokens, scripted answers
  // and recorded bodies carry over from one pass to the next. The lambdas hold the fixture's
  // pointer: a registrar must not outlive the fixture.
  dashboard::Registrar Make() {
    dashboard::Registrar r{rt, ostra, Gateway(config), auth::TokenPlace(tokens), Client()};
    r.server_name = [] { return std::string("fs1"); };
    // Appends what it has before it reports failure, so a test can give a listing that breaks off
    // part way: with one entry in cluster and listing_fails set, the caller gets that entry and
    // -1.
    r.resources = [this](std::vector<vfs::ResourceData>& list) {
      list.insert(list.end(), cluster.begin(), cluster.end());
      return listing_fails ? -1 : 0;
    };
    r.dns_name = [this] { return dns; };
    // Does the real login but counts it, and runs it on token_rt instead of the rt handed to the
    // registrar. The refresh tasks then sleep apart from the fake time, whose recorded sleeps the
    // tests compare exactly.
    r.get_token = [this](auth::TokenPlace& place, const auth::ConnInfo& info) {
      ++logins;
      return auth::GetMyToken(place, info, token_rt);
    };
    return r;
  }

  // Logins are answered apart from the script, so they take nothing from answers and leave nothing
  // in sent. Any other request must be a registration with exactly these two headers, the access
  // token bare, without a scheme word. The lock covers answers and sent, since passes may run on
  // other threads than the test's.
  acfg::HttpDo Client() {
    return [this](const std::string&, const std::string& url, const acfg::Headers& headers,
                  const std::string& body) -> base::Result<HttpReply> {
      std::lock_guard lock(mu);
      if (url.ends_with("/gettoken"))
        return login_refused ? Status(500, "auth down")
                             : Status(200, std::string(R"({"reftoken":")") + kRefresh + R"(","authtoken":")" + kAccess + "\"}");
      EXPECT_EQ(url, kRegisterUrl);
      EXPECT_EQ(headers, (acfg::Headers{{"Content-Type", "application/json"}, {"Authorization", kAccess}}));
      sent.push_back(body);
      // The answer is copied out before the pop, and the last one stays: {503, 200} gives 503 once
      // and then 200 for each later request. An empty deque would make front() undefined, so a
      // test must leave at least one answer.
      base::Result<HttpReply> answer = answers.front();
      if (answers.size() > 1) answers.pop_front();
      return answer;
    };
  }

  std::vector<runtime::Duration> Waits() const { return time->sleeps(); }

  cluster_test::LogCapture log;
  std::shared_ptr<runtime::FakeTime> time = std::make_shared<runtime::FakeTime>();
  discovery::OstraInfo ostra;
  acfg::ConfigState config;
  std::shared_ptr<auth::TokenState> tokens = std::make_shared<auth::TokenState>();
  std::vector<vfs::ResourceData> cluster;
  bool listing_fails = false;
  bool login_refused = false;
  std::string dns = "fs1.corp";
  std::mutex mu;
  std::deque<base::Result<HttpReply>> answers{Status(200)};
  std::vector<std::string> sent;  // register bodies, in order
  int logins = 0;
  // Declared after the state its tasks use, so it is destroyed before that state. Using the fake
  // time as both clock and sleeper puts the waits of a pass into Waits().
  runtime::Runtime rt{{.threads = 1, .clock = time, .sleeper = time}};
  runtime::Runtime token_rt{{.threads = 1}};  // first to go: ends the sleeping refresh tasks
};

TEST_F(Registration, EntriesAreTheServerThenItsRunningPoolResources) {
  struct Case {
    std::string name;
    std::vector<vfs::ResourceData> cluster;
    bool listing_fails;
    std::vector<std::string> bodies;
  };
  const std::string own = AgentJson("fs1", false, "fs1.corp:8000", kServerFdn);
  // The third case shows how the cluster flag is set: a resource whose name equals the server's
  // own goes out with iscluster false, though with its own FDN. The fourth shows that a failed
  // listing neither fails the pass nor drops the entries already delivered.
  const std::vector<Case> cases = {
      {"no cluster", {}, false, {own}},
      {"two running pool resources",
       {{"pool1_srv", "cn=pool1_srv,o=corp", "POOL1"}, {"pool2_srv", "cn=pool2_srv,o=corp", "POOL2"}},
       false,
       {own, AgentJson("pool1_srv", true, "fs1.corp:8000", "cn=pool1_srv,o=corp"),
        AgentJson("pool2_srv", true, "fs1.corp:8000", "cn=pool2_srv,o=corp")}},
      {"a resource named like the server", {{"fs1", "cn=fs1,ou=pools,o=corp", "POOL1"}}, false,
       {own, AgentJson("fs1", false, "fs1.corp:8000", "cn=fs1,ou=pools,o=corp")}},
      {"listing fails after one resource", {{"pool1_srv", "cn=pool1_srv,o=corp", "POOL1"}}, true,
       {own, AgentJson("pool1_srv", true, "fs1.corp:8000", "cn=pool1_srv,o=corp")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster = c.cluster;
    listing_fails = c.listing_fails;
    sent.clear();
    EXPECT_EQ(dashboard::RegisterWithPYRA("8000", Make()), nullptr);
    EXPECT_EQ(sent, c.bodies);
  }
  EXPECT_TRUE(Waits().empty());
}

TEST_F(Registration, LogsEachStepOfAPass) {
  cluster = {{"pool1_srv", "cn=pool1_srv,o=corp", "POOL1"}};
  listing_fails = true;
  ASSERT_EQ(dashboard::RegisterWithPYRA("8000", Make()), nullptr);
  // Compares the whole log, so a line added anywhere in a pass, the login included, has to be
  // added here too. With listing_fails set, the "No cluster resources" line appears although
  // pool1_srv was delivered and is registered.
  EXPECT_EQ(log.Entries(),
            (std::vector<std::string>{
                "info: No cluster resources found to register\n",
                std::string("info: Resources to register = [") + kOwnEntry + " {pool1_srv cn=pool1_srv,o=corp POOL1}]\n",
                std::string("debug: Registering agent ") + kOwnEntry + "\n",
                "info: Registered agent : fs1 with dashboard. Host fs1.corp:8000, Fdn = CN=fs1,O=corp\n",
                "debug: Registering agent {pool1_srv cn=pool1_srv,o=corp POOL1}\n",
                "info: Registered agent : pool1_srv with dashboard. Host fs1.corp:8000, Fdn = cn=pool1_srv,o=corp\n",
            }));
}

TEST_F(Registration, AnswersOfTheDashboard) {
  struct Case {
    std::string name;
    std::deque<base::Result<HttpReply>> answers;
    bool with_resource;  // a second entry after the server's own
    bool ok;
    std::size_t sends;
    std::size_t one_second_waits;
    std::string last_log;  // empty: the pass's last "Registered agent" line
  };
  const std::string refused = "error: Dashboard responded with error while registering agent fs1: status code = ";
  const std::string unreachable = std::string("error: Error sending request to PYRA, URI: ") + kRegisterUrl +
                                  ", err: dial tcp 10.0.0.9:9443: connect: connection refused";
  // Failures to reach the dashboard and waited-for 503 or 504 answers add to one count. Three
  // failures, a 200 and two more failures make six sends, the fifth failure ending the pass; one
  // 503 and four failures make five sends with one wait. A run of 504 alone goes further: six are
  // waited for and the seventh is taken as a refusal.
  const std::vector<Case> cases = {
      {"503 twice then 200", {Status(503), Status(503), Status(200)}, false, true, 3, 2, ""},
      {"204 is success", {Status(204)}, false, true, 1, 0, ""},
      {"600 is success", {Status(600)}, false, true, 1, 0, ""},
      {"401 ends the pass before the next entry", {Status(401, "bad token")}, true, false, 1, 0,
       refused + "401, error = bad token\n"},
      {"unreachable: five sends without pause", {Down()}, false, false, 5, 0, unreachable},
      {"504 six times waited for, the seventh refuses", {Status(504, "gateway")}, false, false, 7, 6,
       refused + "504, error = gateway\n"},
      {"one count for the whole pass", {Down(), Down(), Down(), Status(200), Down()}, true, false, 6, 0, unreachable},
      {"waits and failures share the count", {Status(503), Down()}, false, false, 5, 1, unreachable},
      {"a body that breaks off ends the pass at once", {BodyBroken(), Status(200)}, true, false, 1, 0,
       "error: Error while reading dashboard response for agent fs1 registration, err: unexpected EOF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers = c.answers;
    cluster.clear();
    if (c.with_resource) cluster.push_back({"pool1_srv", "cn=pool1_srv,o=corp", "POOL1"});
    sent.clear();
    // Waits and log entries pile up across the cases, so their sizes before the pass mark where
    // this case's own begin.
    const std::size_t waits_before = Waits().size();
    const std::size_t logs_before = log.Entries().size();
    base::Error err = dashboard::RegisterWithPYRA("8000", Make());
    EXPECT_EQ(err == nullptr, c.ok);
    EXPECT_EQ(sent.size(), c.sends);
    auto waits = Waits();
    EXPECT_EQ(waits.size() - waits_before, c.one_second_waits);
    for (std::size_t i = waits_before; i < waits.size(); ++i) EXPECT_EQ(waits[i], runtime::Duration(1s));
    auto entries = log.Entries();
    ASSERT_GT(entries.size(), logs_before);
    EXPECT_EQ(entries.back(), c.last_log.empty()
                                  ? "info: Registered agent : fs1 with dashboard. Host fs1.corp:8000, Fdn = CN=fs1,O=corp\n"
                                  : c.last_log);
  }
}

// A dashboard that quotes the request back, Authorization header included, in whatever way the pass
// logs it: neither token reaches the log, and a flood is cut.
TEST_F(Registration, WhatTheDashboardSendsBackNeverCarriesATokenIntoTheLog) {
  const std::string echo = std::string("Authorization: ") + kAccess + " (refresh " + kRefresh + ")";
  struct Case {
    std::string name;
    base::Result<HttpReply> answer;
    std::string logged;  // expected in the pass's last line
  };
  // The flood is 1048576 letters plus the echo. The echo adds a few hundred characters at most, so
  // the length noted in the log still starts with 1048 and the test need not know the exact
  // figure.
  const std::vector<Case> cases = {
      {"refusal body", Status(401, "bad token; " + echo), "bad token; Authorization: [redacted] (refresh [redacted])"},
      {"broken body", ostraclient::BodyReadError("read after " + echo), "read after Authorization: [redacted]"},
      {"transport error", base::NewError("proxy said " + echo), "proxy said Authorization: [redacted]"},
      {"flood", Status(400, std::string(1 << 20, 'x') + echo), "(1048" /* the length note */},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answers = {c.answer};
    EXPECT_NE(dashboard::RegisterWithPYRA("8000", Make()), nullptr);
    auto entries = log.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries.back().find(c.logged), std::string::npos) << entries.back().substr(0, 300);
    EXPECT_LT(entries.back().size(), 8192u);
    // Looks through the whole log and not just the last line, so a token written by an earlier
    // step of the pass, or in an earlier case, is caught as well.
    for (const std::string& line : entries) {
      EXPECT_EQ(line.find(kAccess), std::string::npos) << line.substr(0, 300);
      EXPECT_EQ(line.find(kRefresh), std::string::npos) << line.substr(0, 300);
    }
  }
}

// A newer agent port makes a pass under way stop before its next request, and a retry task end
// before its next pass: only the newest port goes on being registered.
TEST_F(Registration, SupersededPassStopsBeforeItsNextRequest) {
  cluster = {{"pool1_srv", "cn=pool1_srv,o=corp", "POOL1"}};
  dashboard::Registrar r = Make();
  // Turns true as soon as the first body is in sent, so the entry for pool1_srv is held back. The
  // lock is the one Client() takes to write sent.
  r.superseded = [this] {
    std::lock_guard lock(mu);
    return !sent.empty();  // a newer port came while the first entry was being sent
  };
  base::Error err = dashboard::RegisterWithPYRA("9001", r);
  EXPECT_TRUE(dashboard::IsSuperseded(err));
  EXPECT_EQ(sent.size(), 1u);

  // With the predicate true from the start, the retry task must end before even its first pass.
  // The 401 is there to expose a mistake: a pass that ran would show in sent and lead to a wait in
  // Waits().
  answers = {Status(401)};
  sent.clear();
  r.superseded = [] { return true; };
  rt.Block(dashboard::RetryRegisterWithPYRA("9001", r));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(Waits().empty());
  EXPECT_EQ(log.Entries().back(), "info: Registration with agent port 9001 stopped: a newer agent port has come since\n");
}

// Registrars handed one turn run their passes one at a time: a pass waits for the running one to end
// before it logs in or sends anything, and holds no blocking thread while it waits.
TEST_F(Registration, PassesSharingATurnRunOneAtATime) {
  dashboard::Registrar first = Make(), second = Make();
  second.turn = first.turn;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // The first pass is held inside its registration request: entered reports that it got there,
  // released keeps it until the test lets go. call_once is needed because setting a promise twice
  // throws, and the flag sits in a shared_ptr because a once_flag can be neither copied nor moved
  // with the lambda.
  first.client = [inner = first.client, &entered, released, once = std::make_shared<std::once_flag>()](
                     const std::string& m, const std::string& url, const ostraclient::Headers& h, const std::string& b) {
    if (url == kRegisterUrl) {
      std::call_once(*once, [&] { entered.set_value(); });
      released.wait();
    }
    return inner(m, url, h, b);
  };
  auto one = std::async(std::launch::async, [&] { return rt.Block(dashboard::RegisterInTurn("8000", first)); });
  entered.get_future().wait();
  auto two = std::async(std::launch::async, [&] { return rt.Block(dashboard::RegisterInTurn("8001", second)); });
  // The second pass cannot finish before the release, so a slow machine does not make this fail;
  // too short a wait could at most miss an overlap. Checks up to the release are EXPECT, not
  // ASSERT: an early return would destroy the async futures, whose destructors wait for passes
  // that are still held.
  EXPECT_EQ(two.wait_for(300ms), std::future_status::timeout) << "the second pass ran beside the first";
  EXPECT_EQ(logins, 1);
  // Busy threads are all threads less the idle ones. The one counted is the first pass, blocked in
  // its client; a second would be the pass waiting for its turn.
  EXPECT_EQ(rt.blocking().threads() - rt.blocking().idle(), 1u) << "the waiting pass holds a blocking thread";
  release.set_value();
  EXPECT_EQ(one.get(), nullptr);
  EXPECT_EQ(two.get(), nullptr);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find(":8000"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find(":8001"), std::string::npos) << sent[1];
}

TEST_F(Registration, EmptyDnsNameGivesAHostThatStartsWithAColon) {
  dns.clear();
  ASSERT_EQ(dashboard::RegisterWithPYRA("8000", Make()), nullptr);
  EXPECT_EQ(sent, std::vector<std::string>{AgentJson("fs1", false, ":8000", kServerFdn)});
}

TEST_F(Registration, NoTokenNoRegistration) {
  login_refused = true;
  base::Error err = dashboard::RegisterWithPYRA("8000", Make());
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("response code 500"), std::string::npos) << err->Error();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(log.Entries(), std::vector<std::string>{"error: Error while getting token from server gw:9443\n"});
}

TEST_F(Registration, RetryTaskPassesAtOnceThenAfter240Seconds) {
  // The first 401 goes to the start-up pass. The retry task's first pass runs at once and takes
  // the second, then the task waits 240 seconds and gets the 200, which ends it: three bodies, one
  // wait.
  answers = {Status(401), Status(401), Status(200)};
  ASSERT_NE(dashboard::RegisterWithPYRA("8000", Make()), nullptr);  // the start-up pass
  rt.Block(dashboard::RetryRegisterWithPYRA("8000", Make()));
  EXPECT_EQ(Waits(), std::vector<runtime::Duration>{240s});
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(logins, 3) << "a login per pass";
}

// Waits of any length (a clock would overflow): recorded, never slept.
class RecordingSleeper final : public runtime::Sleeper {
 public:
  // Returns true at once, so the retry loop goes straight on to its next pass. The lock is there
  // because sleeps may be recorded on a runtime thread and read on the test's.
  bool Sleep(runtime::Duration d) override {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    return true;
  }
  boost::asio::awaitable<bool> AsyncSleep(runtime::Duration d) override { co_return Sleep(d); }
  void Interrupt() override {}
  std::vector<runtime::Duration> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<runtime::Duration> waits_;
};

// The retry task with every pass failing at its login, on a sleeper that records; returns the passes.
int RunRetriesToTheEnd(RecordingSleeper& sleeper, std::vector<int>& exits) {
  // The caller owns the sleeper, a local in the tests, so the shared_ptr gets a deleter that does
  // nothing; the default one would delete an object that was not made with new.
  auto sleeper_ptr = std::shared_ptr<runtime::Sleeper>(&sleeper, [](runtime::Sleeper*) {});
  runtime::Runtime rt({.threads = 1, .clock = std::make_shared<runtime::FakeTime>(), .sleeper = sleeper_ptr});
  discovery::OstraInfo ostra;
  acfg::ConfigState config;
  int passes = 0;
  // The client may be null because get_token fails every time and a pass that has no token sends
  // nothing.
  dashboard::Registrar r{rt, ostra, Gateway(config), auth::TokenPlace(std::make_shared<auth::TokenState>()), nullptr};
  r.server_name = [] { return std::string("fs1"); };
  r.get_token = [&passes](auth::TokenPlace&, const auth::ConnInfo&) {
    ++passes;
    return pyraerr::New(pyraerr::ErrInternalError, "OSTRA away");
  };
  r.end_process = [&exits](int status) { exits.push_back(status); };
  rt.Block(dashboard::RetryRegisterWithPYRA("8000", r));
  return passes;
}

TEST(RetryRegisterWithPYRA, GivesUpAfterThe102ndFailedPass) {
  cluster_test::LogCapture log;
  ASSERT_EQ(clog::SetLogLevel("panic"), nullptr);  // the fatal entry is dropped: the exit after it shows
  RecordingSleeper sleeper;
  std::vector<int> exits;
  EXPECT_EQ(RunRetriesToTheEnd(sleeper, exits), 102);
  // The status is 255 here because the dropped fatal line lets the task reach end_process; in the
  // death test below, where the line is written, the process ends with 1 first.
  EXPECT_EQ(exits, std::vector<int>{255});
  std::vector<runtime::Duration> want;
  // The first pass runs at once, so 102 passes have 101 waits between them. They double from 240 s
  // (480 s, 960 s and so on) until kLongestRetryWait caps them: want[25] is 240 * 33554432 =
  // 8053063680 s, and each later one is the same.
  std::chrono::seconds wait = 240s;
  for (int i = 0; i < 101; ++i, wait = std::min(wait * 2, dashboard::kLongestRetryWait)) want.push_back(wait);
  EXPECT_EQ(sleeper.waits(), want);
  // Doubling stops where a longer wait could not be held; it never wraps round to a short one.
  EXPECT_EQ(want[25], runtime::Duration(240s * (1LL << 25)));
  EXPECT_EQ(want[26], want[25]);
}

TEST(RetryRegisterWithPYRADeathTest, FatalLineEndsTheProcessWithStatus1) {
  // The threadsafe style runs the test binary afresh for the child process. That matters because
  // the tests start threads, and a plain fork would copy only the calling one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        clog::ResetForTesting();
        (void)clog::ClogInit(clog::Logger{2, "info", "TEST"});
        RecordingSleeper sleeper;
        std::vector<int> exits;
        RunRetriesToTheEnd(sleeper, exits);
        std::_Exit(7);  // not reached: the fatal line ends the process
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"Failed to contact Dashboard server, giving up, exiting !!!\"");
}

// ---- against the fake OSTRA, over mutual TLS ----

// A CA, OSTRA's certificate for localhost and this server's (fs1.test), made once per binary.
const std::string& PkiDir() {
  // A function-local static is set up once even with several callers, and if the script fails and
  // throws, the next call tries again. The process id in the name keeps test binaries that run
  // side by side apart.
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / ("dashboard_test_pki_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(d);
    const std::string script = "cd '" + d + "' && " +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=ca && "
        "for n in localhost fs1.test; do "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key -out $n.csr -subj /CN=$n && "
        "printf 'subjectAltName=DNS:%s\\n' $n > $n.ext && "
        "openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2 -extfile $n.ext; done";
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("cannot make test certificates");
    // The atexit handler is registered while dir is still being set up, so it runs after dir is
    // destroyed. It therefore needs its own copy of the path, and one on the heap that is not
    // destroyed at exit.
    static const std::string* cleanup = new std::string(d);
    std::atexit([] { std::filesystem::remove_all(*cleanup); });
    return d;
  }();
  return dir;
}

// The agent's client: trusts the CA, presents fs1.test's certificate.
acfg::HttpDo MutualTlsClient() {
  ostraclient::ClientSettings settings;
  auto ca = base::ReadFile(PkiDir() + "/ca.crt");
  if (!ca.ok()) throw std::runtime_error("no CA");
  settings.roots = tls::ParseCertificates(*ca);
  auto pair = tls::LoadKeyPair(PkiDir() + "/fs1.test.crt", PkiDir() + "/fs1.test.key");
  if (!pair.ok()) throw std::runtime_error("no key pair");
  settings.key_pair = std::move(*pair);
  settings.timeout = 20s;
  auto client = std::make_shared<ostraclient::AgentHttpClient>(std::move(settings));
  return [client](const std::string& method, const std::string& url, const acfg::Headers& headers,
                  const std::string& body) -> base::Result<HttpReply> {
    auto reply = client->Do(method, url, headers, body);
    if (!reply.ok()) return reply.error();
    return HttpReply{reply->status, reply->body};
  };
}

fakeostra::Script OstraScript() {
  fakeostra::Script s;
  s.cert = PkiDir() + "/localhost.crt";
  s.key = PkiDir() + "/localhost.key";
  s.client_ca = PkiDir() + "/ca.crt";
  s.token_service = true;
  return s;
}

class AgainstFakeOstra : public ::testing::Test {
 protected:
  // The gateway's port is known once the fake is up, so the fake has to be built first and the
  // configuration is set here, not in a constructor. get_token is left as the registrar has it, so
  // the login is the one it makes by itself.
  dashboard::Registrar Make(fakeostra::FakeOstra& fake) {
    acfg::AgtOstraInfo record;
    record.Asi.GatewayServers = std::vector<std::string>{"localhost:" + std::to_string(fake.port())};
    config.SetCurrentConfig(record);
    {
      std::unique_lock lock(ostra);
      ostra.Fdn = kServerFdn;
    }
    dashboard::Registrar r{rt, ostra, Gateway(config), auth::TokenPlace(tokens), MutualTlsClient()};
    r.server_name = [] { return std::string("fs1"); };
    r.resources = [](std::vector<vfs::ResourceData>& list) {
      list.push_back({"pool1_srv", "cn=pool1_srv,o=corp", "POOL1"});
      return 0;
    };
    r.dns_name = [] { return std::string("fs1.test"); };
    return r;
  }

  cluster_test::LogCapture log;
  discovery::OstraInfo ostra;
  acfg::ConfigState config;
  std::shared_ptr<auth::TokenState> tokens = std::make_shared<auth::TokenState>();
  runtime::Runtime rt{{.threads = 1}};  // real time: the hour-long tokens' task sleeps until the end
};

TEST_F(AgainstFakeOstra, RegistersWithTokensTheServiceIssued) {
  fakeostra::FakeOstra fake(OstraScript());
  ASSERT_EQ(dashboard::RegisterWithPYRA("8000", Make(fake)), nullptr);
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/v1/auth/srv/gettoken");
  EXPECT_EQ(requests[0].body, R"({"uid":"","name":"fs1","fdn":""})");
  EXPECT_EQ(requests[0].client_cn, "fs1.test");
  for (int i : {1, 2}) {
    EXPECT_EQ(requests[i].path, "/api/v1/dashboard/register");
    // The fake answers 401 to any token it did not issue: these went through with the login's.
    EXPECT_EQ(requests[i].headers.at("Authorization"), auth::TokenPlace(tokens).state().Tokens().AuthToken);
  }
  EXPECT_EQ(requests[1].body, AgentJson("fs1", false, "fs1.test:8000", kServerFdn));
  EXPECT_EQ(requests[2].body, AgentJson("pool1_srv", true, "fs1.test:8000", "cn=pool1_srv,o=corp"));
}

TEST_F(AgainstFakeOstra, ShortLivedTokensAreRenewedOverMutualTls) {
  fakeostra::Script script = OstraScript();
  script.access_ttl = script.refresh_ttl = 30;  // inside the 60-second margin: renewed at once
  fakeostra::FakeOstra fake(script);
  dashboard::Registrar r = Make(fake);
  int renewals = 0;
  auto client = r.client;
  auth::ConnInfo info{[&](const std::string& m, const std::string& url, const acfg::Headers& h, const std::string& b) {
                        auto reply = client(m, url, h, b);
                        // Counts requests other than the login. They come as two rounds of
                        // refreftkn then refauthtkn, so the fourth ends round two. StopRefresh
                        // comes after that reply is in hand, and the reply is still returned, so
                        // the last access token can be stored.
                        if (!url.ends_with("/gettoken") && ++renewals == 4) tokens->StopRefresh();
                        return reply;
                      },
                      "localhost:" + std::to_string(fake.port()), "fs1"};
  auth::TokenPlace place(tokens);
  ASSERT_EQ(auth::GetMyToken(place, info, rt), nullptr);
  // The client lambda refers to locals of this test, so the refresh task has to be over before
  // they go; the wait also makes the request list complete before it is read.
  ASSERT_TRUE(tokens->WaitRefreshEnded(60s));
  std::vector<std::string> paths;
  for (const auto& req : fake.Requests()) paths.push_back(req.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/v1/auth/srv/gettoken", "/api/v1/auth/srv/refreftkn",
                                             "/api/v1/auth/srv/refauthtkn", "/api/v1/auth/srv/refreftkn",
                                             "/api/v1/auth/srv/refauthtkn"}));
  // Every renewal was accepted (the fake refuses unknown refresh tokens): the place holds the last
  // access token, which the dashboard takes.
  EXPECT_EQ(place.Get(), tokens->Tokens().AuthToken);
  EXPECT_NE(place.Get(), "");
}

TEST_F(AgainstFakeOstra, DashboardThatClosesConnections) {
  fakeostra::Answer close, answer;
  close.close = true;
  answer.compute = true;  // checks the token like the unscripted path
  struct Case {
    std::string name;
    std::vector<fakeostra::Answer> answers;
    bool ok;
    std::size_t sends;
  };
  // The last answer of a route repeats: a lone close meets all five sends. In the second case the
  // server's entry takes three sends, and the one for pool1_srv gets the repeated answer, four in
  // all.
  const std::vector<Case> cases = {
      {"always: five sends, then the pass fails", {close}, false, 5},
      {"twice, then answers: both entries registered", {close, close, answer}, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeostra::Script script = OstraScript();
    script.routes["/api/v1/dashboard/register"] = c.answers;
    fakeostra::FakeOstra fake(script);
    EXPECT_EQ(dashboard::RegisterWithPYRA("8000", Make(fake)) == nullptr, c.ok);
    std::size_t registers = 0;
    for (const auto& req : fake.Requests()) registers += req.path == "/api/v1/dashboard/register";
    EXPECT_EQ(registers, c.sends);
  }
}

}  // namespace
