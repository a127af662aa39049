/*
 * Checks how an agent fetches its configuration record from OSTRA, retries on a fixed schedule for
 * up to a week, and applies what it gets to the log level and the server hosts. A scripted HTTP
 * client stands in for the server, and a fake clock makes the waits pass at once while recording
 * them. The process exit is replaced by a recorder, except in the death test. Most tests drive
 * either the fetch or CompareAndUpdate alone; those of AgentCfgInit join the two, and the last one
 * reads the shared state while two threads write it.
 */
#include "acfg/acfg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../cluster/log_capture.hpp"
#include "json/json.hpp"
#include "clog/clog.hpp"
#include "runtime/fake_time.hpp"
#include "runtime/runtime.hpp"

namespace {

using acfg::AgtOstraInfo;
using acfg::HttpReply;
using std::chrono::seconds;

// What the scheme, the server "ostra1:9443" and the fixed path must join into; the expected error
// texts quote it as well.
constexpr char kUrl[] = "https://ostra1:9443/api/v1/config/srv/getagtconf";

// What OSTRA answers to each fetch, in order; the last answer repeats. Records every request.
struct ScriptedOstra {
  struct Request {
    std::string method, url, body;
    acfg::Headers headers;
  };
  // Needs at least one answer before the client is called, since the client takes front() without
  // checking.
  std::deque<base::Result<HttpReply>> answers;
  std::vector<Request> requests;
  std::function<void()> on_first;  // runs inside the first request, before it is answered

  // The returned function holds a pointer to this object, which must outlive it and stay where it
  // is.
  acfg::HttpDo Client() {
    return [this](const std::string& method, const std::string& url, const acfg::Headers& headers,
                  const std::string& body) -> base::Result<HttpReply> {
      requests.push_back({method, url, body, headers});
      // The request is already recorded here, so a size of 1 means this is the first one.
      if (requests.size() == 1 && on_first) on_first();
      base::Result<HttpReply> answer = answers.front();
      // The last answer is left in place, so a single Reply(503) is enough to fail a whole week of
      // attempts.
      if (answers.size() > 1) answers.pop_front();
      return answer;
    };
  }
};

// A reply that did arrive, whatever its status; a request that got no reply is scripted with
// base::NewError instead.
base::Result<HttpReply> Reply(long status, std::string body = "") { return HttpReply{status, std::move(body)}; }

// A full record as OSTRA sends it, and the same record as the agents hold it.
constexpr char kOstraBody[] =
    R"({"Agi":{"version":5,"fdn":"cn=g","useinsecure":"true"},)"
    R"("Asi":{"version":3,"fdn":"cn=s","id":"id-1","gatewayservers":["gw1","gw2:443"],"dataservers":[],)"
    R"("agentisenabled":"true","agtport":"8000","rcagtport":"8001","scanport":"8002","throttleenabled":"yes",)"
    R"("throttleduration":60,"Throttlefilelimit":1000,"IsOfflineModeActive":"no","loglvl":"debug"}})";

// Has to match kOstraBody field by field, because tests decode that text and compare the result
// with this record. DataServers is set to an empty list and not left unset: the text carries [],
// and the encoder writes an unset list as null.
AgtOstraInfo OstraRecord() {
  AgtOstraInfo r;
  r.Agi = {5, "cn=g", "true"};
  r.Asi.Version = 3;
  r.Asi.Fdn = "cn=s";
  r.Asi.Id = "id-1";
  r.Asi.GatewayServers = {"gw1", "gw2:443"};
  r.Asi.DataServers = std::vector<std::string>{};
  r.Asi.AgentsIsEnabled = "true";
  r.Asi.AgtPort = "8000";
  r.Asi.RcAgtPort = "8001";
  r.Asi.ScanPort = "8002";
  r.Asi.Throttleenabled = "yes";
  r.Asi.Throttleduration = 60;
  r.Asi.Throttlefilelimit = 1000;
  r.Asi.IsOfflineModeActive = "no";
  r.Asi.LogLvl = "debug";
  return r;
}

class AcfgTest : public ::testing::Test {
 protected:
  acfg::ConfigState state_;

  // A discovered record naming two configuration servers: only the first is ever asked.
  void Discovered(std::vector<std::string> servers) {
    // The record is its own lock, so its fields are filled in while holding it.
    std::unique_lock lock(ostra_);
    ostra_.ConfigServers = std::move(servers);
    // The DNS name and the directory name differ on purpose: the tests can then tell which of them
    // the request body carries.
    ostra_.ServerName = "fs1.corp.example";
    ostra_.Fdn = "CN=fs1,OU=srv,O=corp";
  }

  // Runs the whole retry loop with the recorded exit, so giving up comes back as false and the
  // test goes on.
  bool Fetch(AgtOstraInfo& target) {
    return acfg::GetMyConfigfromOstra(scripted_.Client(), "https://", ostra_, target, rt_, deps_);
  }

  std::vector<seconds> Sleeps() const {
    std::vector<seconds> out;
    for (auto d : fake_->sleeps()) out.push_back(std::chrono::duration_cast<seconds>(d));
    return out;
  }

  cluster_test::LogCapture log_;  // first: the runtime's threads may log while it is torn down
  std::shared_ptr<runtime::FakeTime> fake_ = std::make_shared<runtime::FakeTime>();
  // The same FakeTime is both clock and sleeper, so the waits the fetch asks for are also the time
  // it sees passing. Without that the schedule would never move on to longer waits.
  runtime::Runtime rt_{{.threads = 1, .clock = fake_, .sleeper = fake_}};
  ScriptedOstra scripted_;
  discovery::OstraInfo ostra_;
  std::vector<int> exits_;
  // Unlike a real exit this returns to the caller, so the fetch has to stop by itself after
  // calling it.
  acfg::FetchDeps deps_{.end_process = [this](int status) { exits_.push_back(status); }};
};

// One call of GetAgtConfig is one request, with no retry. The request must be the same whatever
// comes back, and the three failures share one error code and differ only in their text.
TEST_F(AcfgTest, GetAgtConfigRequestAndReplies) {
  struct Case {
    const char* what;
    base::Result<HttpReply> answer;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"200 with the record", Reply(200, kOstraBody), ""},
      {"404", Reply(404, "page not found"),
       std::string("ErrInternalError: Error in retriving config information from ") + kUrl + " response code 404"},
      {"200 that is not JSON", Reply(200, "<html>busy</html>"),
       std::string("ErrInternalError: Error in decoding agent configuration information from ") + kUrl +
           ", invalid character '<' looking for beginning of value"},
      {"no reply", base::NewError("connection refused"),
       std::string("ErrInternalError: Error in sending client request to ") + kUrl + ", connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh script for each case keeps the request count at 1 and the earlier answers out of the
    // way.
    ScriptedOstra ostra;
    ostra.answers = {c.answer};
    AgtOstraInfo got;
    pyraerr::Error err = acfg::GetAgtConfig(ostra.Client(), "https://", "ostra1:9443", "fs1.corp.example", got);

    // An assertion and not an expectation, because the lines below index the first request.
    ASSERT_EQ(ostra.requests.size(), 1u);
    EXPECT_EQ(ostra.requests[0].method, "POST");
    EXPECT_EQ(ostra.requests[0].url, kUrl);
    EXPECT_EQ(ostra.requests[0].headers, (acfg::Headers{{"Content-Type", "application/json"}}));
    EXPECT_EQ(ostra.requests[0].body, R"({"fdn":"fs1.corp.example"})");
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err->Error();
      EXPECT_TRUE(base::RecordsEqual(got, OstraRecord()));
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Error(), c.error);
      EXPECT_EQ(err->Code(), pyraerr::ErrInternalError);
    }
  }
}

// Decoding writes into the record it is given, so only the keys present in the reply change:
// agtport goes from 8000 to 9000 and the rest stays. The lower-case "asi" still finds the Asi
// section.
TEST_F(AcfgTest, GetAgtConfigKeepsFieldsTheReplyLeavesOut) {
  scripted_.answers = {Reply(200, R"({"asi":{"agtport":"9000"}})")};
  AgtOstraInfo got = OstraRecord();
  // Told plain HTTP, the request goes out so.
  ASSERT_FALSE(acfg::GetAgtConfig(scripted_.Client(), "http://", "ostra1:9443", "fs1", got));
  ASSERT_EQ(scripted_.requests.size(), 1u);
  EXPECT_EQ(scripted_.requests[0].url, "http://ostra1:9443/api/v1/config/srv/getagtconf");
  AgtOstraInfo want = OstraRecord();
  want.Asi.AgtPort = "9000";
  EXPECT_TRUE(base::RecordsEqual(got, want));
}

TEST(AgtOstraInfoJson, CapitalisedKeysAndListForms) {
  // Written: every field, the two capitalised keys, [] for a list sent empty and null for one never sent.
  AgtOstraInfo r = OstraRecord();
  // Now unset, which is not the same as empty; it is the one difference between this record and
  // kOstraBody.
  r.Asi.GatewayServers.reset();
  EXPECT_EQ(base::JsonEncode(r),
            R"({"Agi":{"version":5,"fdn":"cn=g","useinsecure":"true"},)"
            R"("Asi":{"version":3,"fdn":"cn=s","id":"id-1","gatewayservers":null,"dataservers":[],)"
            R"("agentisenabled":"true","agtport":"8000","rcagtport":"8001","scanport":"8002","throttleenabled":"yes",)"
            R"("throttleduration":60,"Throttlefilelimit":1000,"IsOfflineModeActive":"no","loglvl":"debug"}})");

  // Read back: OSTRA's own form round-trips byte for byte.
  AgtOstraInfo back;
  ASSERT_FALSE(base::JsonDecode(kOstraBody, back));
  EXPECT_EQ(base::JsonEncode(back), kOstraBody);

  // Letter case: a lower-case throttlefilelimit still fills its field; isoffline matches nothing.
  AgtOstraInfo folded;
  ASSERT_FALSE(base::JsonDecode(R"({"agi":{"VERSION":2},"asi":{"throttlefilelimit":7,"isoffline":"yes"}})", folded));
  EXPECT_EQ(folded.Agi.Version, 2);
  EXPECT_EQ(folded.Asi.Throttlefilelimit, 7);
  EXPECT_EQ(folded.Asi.IsOfflineModeActive, "");

  // A non-integral number for an integer field fails the decoding.
  AgtOstraInfo bad;
  EXPECT_TRUE(base::JsonDecode(R"({"Asi":{"Throttlefilelimit":1.5}})", bad));
}

// The state holds an empty record here, so each old value prints as 0, nothing or []. The
// numbering starts again at 0 where the second section begins, and an unset DataServers prints
// just like the empty list that replaces it.
TEST_F(AcfgTest, ReportOfAFirstFetchListsEveryFieldAgainstEmptyValues) {
  acfg::CompareAndUpdate(state_, OstraRecord());
  const auto entries = log_.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front(),
            "info: Agent config update values"
            "0: Version = 0 -> 5, 1: Fdn =  -> cn=g, 2: AllowDataInSecure =  -> true, "
            "0: Version = 0 -> 3, 1: Fdn =  -> cn=s, 2: Id =  -> id-1, 3: GatewayServers = [] -> [gw1 gw2:443], "
            "4: DataServers = [] -> [], 5: AgentsIsEnabled =  -> true, 6: AgtPort =  -> 8000, "
            "7: RcAgtPort =  -> 8001, 8: ScanPort =  -> 8002, 9: Throttleenabled =  -> yes, "
            "10: Throttleduration = 0 -> 60, 11: Throttlefilelimit = 0 -> 1000, 12: IsOfflineModeActive =  -> no, "
            "13: LogLvl =  -> debug, ");
  // Both hosts come from the first gateway in the list; "gw2:443" is not used.
  EXPECT_EQ(state_.AuthServerHost(), "gw1");
  EXPECT_EQ(state_.DashboardServerHost(), "gw1");
  EXPECT_TRUE(base::RecordsEqual(state_.CurrentConfig(), AgtOstraInfo{}));  // the caller replaces it
}

// The rows follow one rule. The wanted level is the operator's if not empty, else the record's,
// else "Error", and it is set unless its text equals the level in the stored record. Stored "info"
// against pushed "Info" differs, so Debug becomes Info; stored "Error" against an empty push gives
// "Error" on both sides, so Debug stays.
TEST_F(AcfgTest, LogLevelRule) {
  struct Case {
    const char* what;
    const char* env;  // the operator's level; null: unset
    const char* stored;
    const char* pushed;
    // In the rows that leave the level alone, `before` differs from the level the text names, so
    // setting it by mistake would show.
    clog::Level before, after;
  };
  using L = clog::Level;
  const Case cases[] = {
      {"the record's level", nullptr, "", "debug", L::Info, L::Debug},
      {"the operator's level wins over the record", "warn", "", "debug", L::Info, L::Warning},
      {"an empty operator's level counts as unset", "", "", "debug", L::Info, L::Debug},
      {"an empty record level means Error", nullptr, "info", "", L::Info, L::Error},
      {"Error already stored: left alone", nullptr, "Error", "", L::Debug, L::Debug},
      {"same text as stored: left alone", nullptr, "info", "info", L::Debug, L::Debug},
      {"letter case counts: set again", nullptr, "info", "Info", L::Debug, L::Info},
      {"operator's level equal to the stored text: left alone", "trace", "trace", "debug", L::Info, L::Info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The level is passed as text, so a null turns into an empty string here.
    acfg::ConfigState state(c.env ? c.env : "");
    AgtOstraInfo stored;
    stored.Asi.LogLvl = c.stored;
    state.SetCurrentConfig(stored);
    // The level belongs to the whole process and not to `state`, so each case has to put it back
    // to its own starting point.
    ASSERT_FALSE(clog::SetLogLevel(clog::LevelName(c.before)));
    AgtOstraInfo pushed;
    pushed.Asi.LogLvl = c.pushed;
    acfg::CompareAndUpdate(state, pushed);
    EXPECT_EQ(clog::GetLevel(), c.after);
  }
}

// An unset list and an empty one are tried in turn, and neither may wipe the hosts taken from the
// earlier record. A record that does name a gateway then moves both hosts, port included.
TEST_F(AcfgTest, RecordWithoutGatewayKeepsTheHosts) {
  acfg::CompareAndUpdate(state_, OstraRecord());
  AgtOstraInfo none = OstraRecord();
  none.Asi.GatewayServers.reset();
  acfg::CompareAndUpdate(state_, none);
  none.Asi.GatewayServers = std::vector<std::string>{};
  acfg::CompareAndUpdate(state_, none);
  EXPECT_EQ(state_.AuthServerHost(), "gw1");
  EXPECT_EQ(state_.DashboardServerHost(), "gw1");

  AgtOstraInfo moved = OstraRecord();
  moved.Asi.GatewayServers = {"gw9:8443"};
  acfg::CompareAndUpdate(state_, moved);
  EXPECT_EQ(state_.AuthServerHost(), "gw9:8443");
  EXPECT_EQ(state_.DashboardServerHost(), "gw9:8443");
}

// A pushed record may carry megabytes in a text and thousands of list elements: the report still is
// one line well under 64 KiB, every field in it, the long ones cut with their whole size noted.
TEST_F(AcfgTest, ReportOfAHugeRecordStaysShort) {
  AgtOstraInfo old = OstraRecord();
  // 3 << 20 is 3145728, the size the report must note. This long text is on the old side of the
  // comparison, so both sides are shown to be cut.
  old.Asi.Fdn.assign(3 << 20, 'f');
  state_.SetCurrentConfig(old);
  AgtOstraInfo huge = OstraRecord();
  // 50 << 20 is 52428800 bytes, this time on the new side.
  huge.Asi.Id.assign(50 << 20, 'i');
  huge.Asi.GatewayServers = std::vector<std::string>(100'000, "gw1");
  // The first element becomes "gw1" plus 10000 letters, 10003 bytes, so a long element and a long
  // list are cut in the same field.
  huge.Asi.GatewayServers->front().append(10'000, 'g');
  acfg::CompareAndUpdate(state_, huge);

  const auto entries = log_.Entries();
  ASSERT_FALSE(entries.empty());
  const std::string& report = entries.front();
  EXPECT_LT(report.size(), 64u << 10);
  // The version is listed although it did not change: the report names fields whether or not they
  // differ.
  EXPECT_THAT(report, ::testing::StartsWith("info: Agent config update values0: Version = 5 -> 5, "));
  EXPECT_THAT(report, ::testing::HasSubstr("... (3145728 bytes in all) -> cn=s, "));
  EXPECT_THAT(report, ::testing::HasSubstr("2: Id = id-1 -> iiii"));
  EXPECT_THAT(report, ::testing::HasSubstr("... (52428800 bytes in all), 3: GatewayServers = [gw1 gw2:443] -> [gw1ggg"));
  EXPECT_THAT(report, ::testing::HasSubstr("... (10003 bytes in all) gw1 gw1"));
  EXPECT_THAT(report, ::testing::HasSubstr("gw1 ... (100000 elements in all)], 4: DataServers"));
  // The last field still closes the line, so the cuts fall inside values and do not drop the
  // fields after them.
  EXPECT_THAT(report, ::testing::EndsWith("13: LogLvl = debug -> debug, "));
  // The hosts take the record's value whole: only the log line is cut.
  EXPECT_EQ(state_.AuthServerHost(), huge.Asi.GatewayServers->front());
}

// The week-long give-up ends the process while the loop's threads run: with status 255, what stdio
// buffered written out, and no exit handler or static destructor run under those threads.
TEST_F(AcfgTest, GivingUpEndsTheProcessAtOnceWithStatus255) {
  // This style starts the test binary anew for the child process instead of only forking, which
  // matters because the fixture's runtime already has a thread running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Discovered({"ostra1:9443"});
  scripted_.answers = {Reply(503)};
  auto give_up = [this] {
    // Static because stdio keeps using the buffer after this function's frame would be gone.
    static char buffer[256];
    // stderr is normally unbuffered. With full buffering the text below reaches the parent only if
    // the exit path flushes it.
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    // Leaves a trace on stderr if the process ends through std::exit, which the matcher below then
    // rejects.
    std::atexit([] { std::fputs("exit handlers ran", stderr); });
    std::fputs("buffered before the end;", stderr);
    AgtOstraInfo got;
    acfg::GetMyConfigfromOstra(scripted_.Client(), "https://", ostra_, got, rt_);  // the programs' own exit
  };
  EXPECT_EXIT(give_up(), ::testing::ExitedWithCode(255),
              ::testing::AllOf(::testing::HasSubstr("buffered before the end;"),
                               ::testing::Not(::testing::HasSubstr("exit handlers ran"))));
}

TEST_F(AcfgTest, FetchRetriesAfter404AndNonJsonThenSucceeds) {
  Discovered({"ostra1:9443", "ostra2"});
  // Two different kinds of failure come before the good record, and both must lead to another
  // attempt.
  scripted_.answers = {Reply(404), Reply(200, "not json"), Reply(200, kOstraBody)};
  AgtOstraInfo got;
  ASSERT_TRUE(Fetch(got));

  // One wait follows each failure, 120 s and then double that; none follows the success.
  EXPECT_EQ(Sleeps(), (std::vector<seconds>{seconds(120), seconds(240)}));
  EXPECT_TRUE(base::RecordsEqual(got, OstraRecord()));
  ASSERT_EQ(scripted_.requests.size(), 3u);
  for (const auto& r : scripted_.requests) {
    EXPECT_EQ(r.url, kUrl);  // never the second server
    EXPECT_EQ(r.body, R"({"fdn":"fs1.corp.example"})");  // the DNS name, not the directory name
  }
  EXPECT_TRUE(exits_.empty());
  const auto entries = log_.Entries();
  ASSERT_GE(entries.size(), 2u);
  // Each failed attempt logs one line before its wait, giving the length of that wait and the
  // cause.
  EXPECT_EQ(entries[0], std::string("error: Unable to fetch agent configuration from OSTRA, going to sleep for 120 "
                                    "seconds. Error = ErrInternalError: Error in retriving config information from ") +
                            kUrl + " response code 404");
  // "not json" begins like the literal null, so the decoder stops at the 'o' where it wants a 'u'.
  EXPECT_EQ(entries[1], std::string("error: Unable to fetch agent configuration from OSTRA, going to sleep for 240 "
                                    "seconds. Error = ErrInternalError: Error in decoding agent configuration "
                                    "information from ") +
                            kUrl + ", invalid character 'o' in literal null (expecting 'u')");
}

// The whole week: 120 s doubling while under an hour has passed, hourly up to a day, daily up to a
// week, then the exit without another attempt.
std::vector<seconds> WeekSchedule() {
  // 1800 s have passed before the fifth wait, still under an hour, so it doubles once more to
  // 1920.
  std::vector<seconds> s{seconds(120), seconds(240), seconds(480), seconds(960), seconds(1920)};  // to 3720 s
  // Before the last of these 82920 s have passed, not yet over the 86400 of a day, so one more
  // hourly wait follows.
  s.insert(s.end(), 23, seconds(3600));   // 3720 + 23 * 3600 = 86520 s: just past a day
  // Before the last of these 518520 s have passed, under the 604800 of a week. That makes 5 + 23 +
  // 6 = 34 waits in all.
  s.insert(s.end(), 6, seconds(86400));   // 86520 + 6 * 86400 = 604920 s: just past a week
  return s;
}

TEST_F(AcfgTest, FullScheduleThenWarningAndExit255) {
  Discovered({"ostra1:9443"});
  scripted_.answers = {Reply(503)};
  AgtOstraInfo got;
  EXPECT_FALSE(Fetch(got));

  const std::vector<seconds> want = WeekSchedule();
  EXPECT_EQ(Sleeps(), want);
  // 34 requests for 34 waits.
  EXPECT_EQ(scripted_.requests.size(), want.size());  // one attempt before each sleep, none after the last
  EXPECT_EQ(exits_, std::vector<int>{255});

  const auto entries = log_.Entries();
  // One error line for each failed attempt, plus the closing warning.
  ASSERT_EQ(entries.size(), want.size() + 1);
  // Entries 0 to 4 belong to the doubling waits, so 5 is the first hourly one; after 23 of those,
  // entry 28 is the first daily one.
  EXPECT_NE(entries[5].find("going to sleep for 3600 seconds"), std::string::npos) << entries[5];
  EXPECT_NE(entries[28].find("going to sleep for 86400 seconds"), std::string::npos) << entries[28];
  EXPECT_EQ(entries.back(), "warning: [Unable to fetch agent configuration from OSTRA. Shutting down.]");
}

// Each boundary of the schedule, reached exactly: the first attempt takes long enough that the first
// 120-second wait ends on (or one second past) an hour, a day or a week after the start.
TEST_F(AcfgTest, ScheduleBoundaries) {
  struct Case {
    const char* what;
    // How far the clock moves during the first request. An hour less 120 s is 3480 s, and the
    // first wait brings the total to exactly 3600.
    seconds first_attempt;
    std::vector<seconds> sleeps;
    std::size_t attempts;  // the third one succeeds
    bool exits;
  };
  using std::chrono::hours;
  // The first wait is 120 s however long the first attempt took; the second goes by the time
  // passed when the first wait ended. At 3599 s it doubles to 240, at 3600 s it is an hour. At
  // exactly a week a daily wait is still granted, so a second attempt is made before the exit.
  const Case cases[] = {
      {"one second short of an hour: doubles", hours(1) - seconds(121), {seconds(120), seconds(240)}, 3, false},
      {"exactly an hour: hourly", hours(1) - seconds(120), {seconds(120), seconds(3600)}, 3, false},
      {"exactly a day: still hourly", hours(24) - seconds(120), {seconds(120), seconds(3600)}, 3, false},
      {"a second past a day: daily", hours(24) - seconds(119), {seconds(120), seconds(86400)}, 3, false},
      {"exactly a week: one more day, then past it", hours(168) - seconds(120), {seconds(120), seconds(86400)}, 2,
       true},
      {"a second past a week: exit, no attempt", hours(168) - seconds(119), {seconds(120)}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own clock and list of sleeps, starting from nothing.
    auto fake = std::make_shared<runtime::FakeTime>();
    runtime::Runtime rt({.threads = 1, .clock = fake, .sleeper = fake});
    ScriptedOstra ostra;
    ostra.answers = {Reply(503), Reply(503), Reply(200, kOstraBody)};
    // Moving the clock from inside the request makes the attempt itself seem slow, without adding
    // to the recorded sleeps.
    ostra.on_first = [&] { fake->Advance(c.first_attempt); };
    Discovered({"ostra1:9443"});
    // exits_ belongs to the fixture and would otherwise carry over the status from the case
    // before.
    exits_.clear();
    AgtOstraInfo got;
    EXPECT_EQ(acfg::GetMyConfigfromOstra(ostra.Client(), "https://", ostra_, got, rt, deps_), !c.exits);
    std::vector<seconds> slept;
    for (auto d : fake->sleeps()) slept.push_back(std::chrono::duration_cast<seconds>(d));
    EXPECT_EQ(slept, c.sleeps);
    EXPECT_EQ(exits_, c.exits ? std::vector<int>{255} : std::vector<int>{});
    EXPECT_EQ(ostra.requests.size(), c.attempts);
  }
}

// With the level at Error the closing warning is not logged, yet the process must still end with
// 255. The last entry is then the error line of the final failed attempt.
TEST_F(AcfgTest, WarningBeforeTheExitOnlyBelowErrorLevel) {
  ASSERT_FALSE(clog::SetLogLevel("Error"));
  Discovered({"ostra1:9443"});
  scripted_.answers = {Reply(503)};
  AgtOstraInfo got;
  EXPECT_FALSE(Fetch(got));
  EXPECT_EQ(exits_, std::vector<int>{255});
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(log_.Entries().back().rfind("error: Unable to fetch", 0), 0u);
}

// With no server to ask, each attempt fails before any request goes out, but the waits and the
// exit are those of a server that keeps failing.
TEST_F(AcfgTest, NoDiscoveredServerCountsAsFailedAttempts) {
  Discovered({});
  // A good answer is at hand, so the fetch could succeed only by sending a request it should not
  // send.
  scripted_.answers = {Reply(200, kOstraBody)};
  AgtOstraInfo got;
  EXPECT_FALSE(Fetch(got));
  EXPECT_TRUE(scripted_.requests.empty());
  EXPECT_EQ(Sleeps(), WeekSchedule());
  EXPECT_EQ(exits_, std::vector<int>{255});
  EXPECT_EQ(log_.Entries().front(),
            "error: Unable to fetch agent configuration from OSTRA, going to sleep for 120 seconds. "
            "Error = ErrInternalError: No OSTRA configuration server discovered");
}

TEST_F(AcfgTest, StopCutsTheFetchShort) {
  Discovered({"ostra1:9443"});
  scripted_.answers = {Reply(404)};
  // Interrupted before the fetch starts: the first attempt still goes out, and it is the wait
  // after it that ends the fetch. A stop yields no record and must not be taken for giving up, so
  // no exit is recorded.
  fake_->Interrupt();
  EXPECT_EQ(acfg::AgentCfgInit(state_, scripted_.Client(), "https://", ostra_, rt_, deps_), std::nullopt);
  EXPECT_EQ(scripted_.requests.size(), 1u);
  EXPECT_TRUE(exits_.empty());
}

// Unlike CompareAndUpdate alone, AgentCfgInit also stores the record, so the snapshot must show
// the new configuration next to the hosts and the log level drawn from it.
TEST_F(AcfgTest, AgentCfgInitAppliesAndStoresTheFetchedRecord) {
  Discovered({"ostra1:9443"});
  scripted_.answers = {Reply(500), Reply(200, kOstraBody)};
  std::optional<AgtOstraInfo> got = acfg::AgentCfgInit(state_, scripted_.Client(), "https://", ostra_, rt_, deps_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(base::RecordsEqual(*got, OstraRecord()));

  const acfg::ConfigState::Values now = state_.Snapshot();
  EXPECT_TRUE(base::RecordsEqual(now.config, OstraRecord()));
  EXPECT_EQ(now.authServerHost, "gw1");
  EXPECT_EQ(now.dashboardServerHost, "gw1");
  EXPECT_EQ(clog::GetLevel(), clog::Level::Debug);
  EXPECT_EQ(Sleeps(), std::vector<seconds>{seconds(120)});
}

// Writers replace the record and the hosts with values all derived from one number; a reader that
// ever sees two different numbers inside one read has seen a half-written value.
TEST_F(AcfgTest, ReadersNeverSeeHalfWrittenValues) {
  // Being the operator's level, it also wins over the records' LogLvl, which here holds a number
  // and padding and names no level.
  acfg::ConfigState state("error");  // keeps the reports out of the log
  auto record = [](int n) {
    const std::string v = std::to_string(n) + std::string(64, 'x');  // beyond the short-string buffer
    AgtOstraInfo r;
    r.Agi.Fdn = r.Asi.Fdn = r.Asi.Id = r.Asi.LogLvl = v;
    r.Asi.GatewayServers = {v};
    return r;
  };
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 10000; ++i) {
        // The writers draw from 0 to 9999 and from 100000 to 109999, so they never write the same
        // number and a mix of the two is visible.
        AgtOstraInfo r = record(w * 100000 + i);
        // Hosts and record are replaced in two separate calls, so a snapshot may pair the hosts of
        // one number with the record of another. The reader therefore compares the hosts only with
        // each other, and the record only within itself.
        acfg::CompareAndUpdate(state, r);
        state.SetCurrentConfig(std::move(r));
      }
    });
  std::thread reader([&] {
    while (!done.load()) {
      const acfg::ConfigState::Values s = state.Snapshot();
      const AgtOstraInfo& c = s.config;
      // Until the first record is stored there is no gateway list, hence the test before front().
      if (c.Agi.Fdn != c.Asi.Fdn || c.Asi.Fdn != c.Asi.Id ||
          (c.Asi.GatewayServers && c.Asi.GatewayServers->front() != c.Asi.Id))
        ++torn;
      if (s.authServerHost != s.dashboardServerHost) ++torn;
    }
  });
  // The writers are joined before `done` is set, so the reader keeps checking for as long as
  // anything is written.
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
