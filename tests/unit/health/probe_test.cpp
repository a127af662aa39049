// The health query against real probe programs: shell scripts written into a temporary probe
// directory, run by the query as the agent runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../cluster/log_capture.hpp"
#include "json/json.hpp"
#include "health/get_health.hpp"
#include "health/probe_dir.hpp"
#include "test_runtime.hpp"

namespace health {
namespace {

namespace fs = std::filesystem;

// Owns one fresh temporary directory of probes for the length of a test. Copying is deleted
// because the destructor removes the whole tree, so a copy going out of scope would delete the
// files under the other owner.
class ProbeDir {
 public:
  ProbeDir() {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char name[] = "/tmp/health_probes_XXXXXX";
    dir_ = ::mkdtemp(name);
    // Names are joined by plain concatenation in path(), so the directory must end in a slash. The
    // expected log lines and listed paths are built the same way.
    dir_ += '/';
  }
  ~ProbeDir() { fs::remove_all(dir_); }
  ProbeDir(const ProbeDir&) = delete;
  ProbeDir& operator=(const ProbeDir&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + name; }

  // A shell script probe; `mode` 0644 leaves it without the execute bit.
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) const {
    const std::string p = path(name);
    {
      // The inner scope closes the stream before the mode is set and before the query can start
      // the script: the text is then fully written, and Linux refuses to execute a file that is
      // still open for writing.
      std::ofstream out(p);
      out << "#!/bin/sh\n" << body << "\n";
    }
    ::chmod(p.c_str(), mode);
    return p;
  }
  // A probe printing one report with `status` as its word.
  std::string Reporting(const std::string& name, const std::string& status) const {
    // The report sits in single quotes inside the script and is pasted in unescaped, so neither
    // argument may hold a single quote or a character that JSON needs escaped. The name serves
    // both as file name and as service name.
    return Script(name, "echo '{\"serviceName\":\"" + name + "\",\"status\":\"" + status + "\"}'");
  }

 private:
  std::string dir_;
};

// The health query with its probes run by the test runtime's process runner.
agentrpc::RPCResp QueryIn(const std::string& dir, std::chrono::milliseconds deadline = kProbeDeadline) {
  // Blocks until the query has finished, so callers can look at the reply and the captured log
  // straight away. The run number is arbitrary; no expectation here depends on it.
  return testsupport::RunBlocking(
      GetHealth(testsupport::TestRuntime().processes(), {.RunID = 9}, {.dir = dir, .deadline = deadline}));
}

agentrpc::RPCResp Query(const ProbeDir& probes, std::chrono::milliseconds deadline = kProbeDeadline) {
  return QueryIn(probes.dir(), deadline);
}

std::string Json(const agentrpc::RPCResp& reply) { return std::string(reply.JsonBytes.begin(), reply.JsonBytes.end()); }

RunHealthResp Merged(const agentrpc::RPCResp& reply) {
  RunHealthResp merged;
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. If decoding
  // fails the test is marked as failed with the raw text shown, and the caller goes on with
  // whatever was filled in.
  EXPECT_EQ(base::JsonDecode(Json(reply), merged), nullptr) << Json(reply);
  return merged;
}

// name -> status of each listed report, in listed order
std::vector<std::pair<std::string, std::string>> Listed(const RunHealthResp& merged) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ServiceHealth& s : merged.ServiceHealth) out.emplace_back(s.ServiceName, s.Status);
  // Probes run side by side and may be accepted in any order, so the pairs are sorted by name and
  // then status. Expected lists must be written in that same order.
  std::sort(out.begin(), out.end());
  return out;
}

bool Logged(const std::vector<std::string>& entries, const std::string& entry) {
  // Compares whole entries, level prefix, spelling and trailing newline included; a partial match
  // does not count.
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// A failed query must carry its code and message with status 500, but neither an original error
// nor any JSON body.
void ExpectFailure(const agentrpc::RPCResp& reply, const std::string& code, const std::string& message) {
  EXPECT_TRUE(reply.Err);
  EXPECT_EQ(reply.HttpErrorCode, code);
  EXPECT_EQ(reply.HttpErrorMessage, message);
  EXPECT_EQ(reply.HttpRespCode, 500);
  EXPECT_EQ(reply.HttpOrigErr, nullptr);
  EXPECT_TRUE(reply.JsonBytes.empty());
}

TEST(HealthQuery, OverallWordIsTheMostSeriousAndReportsKeepTheirOwn) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> probes;  // name, status (sorted by name)
    std::string health;
  };
  // In the second case probe c says "Not Healthy": the overall word becomes "Unhealthy", while the
  // entry listed for c keeps "Not Healthy" as the probe printed it.
  const Case cases[] = {
      {{{"a", "Healthy"}, {"b", "Partially Healthy"}}, "Partially Healthy"},
      {{{"a", "Healthy"}, {"b", "Partially Healthy"}, {"c", "Not Healthy"}}, "Unhealthy"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so that probes of the case before are not run again.
    ProbeDir probes;
    for (const auto& [name, status] : c.probes) probes.Reporting(name, status);
    agentrpc::RPCResp reply = Query(probes);
    EXPECT_FALSE(reply.Err);
    EXPECT_EQ(reply.HttpRespCode, 200);
    EXPECT_EQ(reply.HttpErrorCode, "");
    RunHealthResp merged = Merged(reply);
    EXPECT_EQ(merged.Health, c.health);
    EXPECT_EQ(Listed(merged), c.probes);
  }
}

// Two words of equal rank: the one accepted first stays, whichever probe finished first.
TEST(HealthQuery, AmongEqualRanksTheFirstAcceptedStays) {
  ProbeDir probes;
  probes.Reporting("x", "UnHealthy");
  probes.Reporting("y", "Unhealthy");
  RunHealthResp merged = Merged(Query(probes));
  ASSERT_EQ(merged.ServiceHealth.size(), 2u);
  // Either spelling may be accepted first, so no fixed word can be expected here. The first listed
  // report is the first accepted one, and its word must be the overall one.
  EXPECT_EQ(merged.Health, merged.ServiceHealth[0].Status);
}

TEST(HealthQuery, WordsOutsideTheTableAreListedButGiveNoAnswer) {
  ProbeDir probes;
  probes.Reporting("lower", "healthy");
  probes.Reporting("ok", "OK");
  // The capture has to exist before the query runs, or the lines checked below would not be in it.
  cluster_test::LogCapture log;
  agentrpc::RPCResp reply = Query(probes);
  ExpectFailure(reply, "ErrDashAgentFailedToFetchHealth", "Error wile exectuting the scripts");
  // The debug line shows that the report was read and accepted; the query fails only because no
  // accepted word gave an overall answer.
  const auto entries = log.Entries();
  EXPECT_TRUE(Logged(entries, "debug: Service helath output : {ServiceName:lower Type: Status:healthy RunningSince:<nil> "
                              "Children:[] AdditionalInfo:[]}, from file : " + probes.path("lower")));
  EXPECT_TRUE(Logged(entries, "error: Error wile exectuting the scripts"));
}

// Every way a probe is left out, side by side with one good probe: the query still answers, with
// the good report and the null one only.
TEST(HealthQuery, FailingProbesAreLoggedAndLeftOut) {
  ProbeDir probes;
  probes.Script("good", R"(echo '{"serviceName":"good","status":"Healthy","runningSince":5}')");
  // JSON null reads as a report with all fields empty. It is listed as the pair of empty texts
  // below and has no influence on the overall word.
  probes.Script("nulljson", "echo null");
  // Sleeps for 20 seconds against a deadline of 1 second. The 10 second bound below is therefore
  // only met if the query does not wait for the sleep to end.
  const std::string sleeper = probes.Script("sleeper", "sleep 20");
  // The report itself is readable, so only the exit status keeps it out. The rejected probes that
  // print "Unhealthy" would turn the overall word away from "Healthy" if one of them slipped
  // through.
  const std::string exit1 = probes.Script("exit1", R"(echo '{"serviceName":"exit1","status":"Unhealthy"}'; exit 1)");
  const std::string array = probes.Script("array", R"(echo '[{"status":"Unhealthy"}]')");
  const std::string noexec = probes.Script("noexec", R"(echo '{"status":"Unhealthy"}')", 0644);
  const std::string empty = probes.Script("empty", "true");
  const std::string text = probes.Script("text", "echo Unhealthy");
  // Valid JSON, unlike the output of the text probe: it passes the JSON check and fails later,
  // when the start time is read.
  const std::string badtime = probes.Script("badtime", R"(echo '{"status":"Unhealthy","runningSince":true}')");
  // 17,000,000 spaces and then an empty object would be one valid JSON value, so size alone
  // excludes it: the limit is 16,777,216 bytes.
  const std::string huge = probes.Script("huge", "head -c 17000000 /dev/zero | tr '\\0' ' '; echo '{}'");

  cluster_test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  agentrpc::RPCResp reply = Query(probes, std::chrono::seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // the sleeper was cut short

  EXPECT_FALSE(reply.Err);
  RunHealthResp merged = Merged(reply);
  EXPECT_EQ(merged.Health, "Healthy");
  ASSERT_EQ(merged.ServiceHealth.size(), 2u);
  EXPECT_EQ(Listed(merged), (std::vector<std::pair<std::string, std::string>>{{"", ""}, {"good", "Healthy"}}));

  const auto entries = log.Entries();
  // echo ends its output with a newline and the log keeps it, which is why some entries have a
  // line break before the error or at their end.
  const std::string expected[] = {
      "error: 1 seconds deadline exceeded for script - " + sleeper + "\n",
      "error: Error while executing script " + exit1 + R"(, out: {"serviceName":"exit1","status":"Unhealthy"})" +
          "\n, err: exit status 1",
      "error: Error in Umarshalling the the json received from " + array + R"(, out: [{"status":"Unhealthy"}])" + "\n",
      "error: Error while executing script " + noexec + ", out: , err: fork/exec " + noexec + ": permission denied",
      "debug: Output from the script " + empty + " is emptry",
      "error: Output is not json for file " + text + " out: Unhealthy\n, excluding it...",
      "error: Error in Umarshalling the the json received from " + badtime +
          R"(, out: {"status":"Unhealthy","runningSince":true})" + "\n",
      "error: Error while executing script " + huge + ", out: , err: output larger than 16777216 bytes",
      "debug: Service helath output : {ServiceName: Type: Status: RunningSince:<nil> Children:[] AdditionalInfo:[]}, "
      "from file : " + probes.path("nulljson"),
  };
  for (const std::string& e : expected) EXPECT_TRUE(Logged(entries, e)) << e;
  const auto timings = std::count_if(entries.begin(), entries.end(), [](const std::string& e) {
    return e.starts_with("debug: Time taken in executing the script ");
  });
  // One timing line for each of the ten probes, including the one that could not be started and
  // the one cut off at the deadline.
  EXPECT_EQ(timings, 10);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) { return e.starts_with("debug: Total time taken in execution of all the scripts "); }),
            1);
  EXPECT_TRUE(Logged(entries, "debug: [Final json:  " + Json(reply) + "]"));
}

// A report whose children nest `levels` deep below it.
std::string NestedReport(const std::string& name, int levels) {
  std::string json = R"({"serviceName":")" + name + R"(","status":"Healthy")";
  // Each step opens an array and an object, so a report with n levels is 1 + 2n deep: 4,998 gives
  // 9,997 and 4,999 gives 9,999. The second is still within 10,000 by itself and only passes it
  // with the two levels the answer adds.
  for (int i = 0; i < levels; ++i) json += R"(,"children":[{"status":"Healthy")";
  for (int i = 0; i < levels; ++i) json += "}]";
  return json + "}";
}

// The answer wraps each report in two levels of its own: a report whose children nest 4,998 deep
// puts 9,999 levels into the answer and is taken; 4,999 deep would put 10,001 there, past what OSTRA's
// reader (and ours, with the same limit) accepts, so it is left out and the answer stays readable.
// Whatever a probe prints, no log line carries more than a capped part of it.
TEST(HealthQuery, ReportsTooDeepForTheAnswerAndFloodsStayOutOfTheAnswerAndTheLog) {
  // The scratch directory keeps the content files apart; in the probe directory they would be
  // taken for probes themselves.
  ProbeDir probes, scratch;
  auto cat = [&](const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is complete
    // before the script that prints it exists.
    std::ofstream(scratch.path(name)) << content;
    return probes.Script(name, "cat '" + scratch.path(name) + "'");
  };
  cat("deepest", NestedReport("deepest", 4998));
  const std::string too_deep = cat("too_deep", NestedReport("too_deep", 4999));
  // Ten million bytes stay below the 16,777,216 limit, so it is the exit status that fails this
  // probe and the log line has output to shorten.
  const std::string flood = probes.Script("flood", "head -c 10000000 /dev/urandom; exit 3");
  probes.Script("flood_text", "head -c 10000000 /dev/zero | tr '\\0' '\\001'");
  // A valid report with eight million characters of extra information. It must be accepted and
  // listed, yet the log lines that show the report and the final answer still have to stay short.
  probes.Script("flood_report", R"(printf '{"serviceName":"big","status":"Healthy","AdditionalInfo":["'; head -c 8000000 /dev/zero | tr '\0' 'x'; printf '"]}')");

  cluster_test::LogCapture log;
  agentrpc::RPCResp reply = Query(probes);
  ASSERT_FALSE(reply.Err);
  RunHealthResp merged = Merged(reply);  // read back with the same depth limit as OSTRA's reader
  EXPECT_EQ(Listed(merged), (std::vector<std::pair<std::string, std::string>>{{"big", "Healthy"}, {"deepest", "Healthy"}}));

  const auto entries = log.Entries();
  EXPECT_TRUE(Logged(entries, "error: Report from " + too_deep +
                                  " is nested deeper than the health answer may be (10000 levels in all), excluding it..."));
  bool flood_logged = false;
  for (const std::string& e : entries) {
    // Checked on each captured entry, not just those about the floods. A failure prints only the
    // first 200 characters, to keep the test output readable.
    EXPECT_LT(e.size(), 16u * 1024) << e.substr(0, 200);
    flood_logged = flood_logged || e.starts_with("error: Error while executing script " + flood);
  }
  EXPECT_TRUE(flood_logged);
}

// Each probe waits for the other: only probes that run at the same time both finish in time.
TEST(HealthQuery, ProbesRunAtTheSameTime) {
  ProbeDir probes, scratch;
  // The pipe lies outside the probe directory so that it is not listed as a probe.
  const std::string fifo = scratch.path("meet");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a named pipe blocks until the other end is opened too, and the report is printed only
  // after that. Run one after the other, the first probe would hang until its deadline and be
  // missing from the list.
  probes.Script("writer", "echo hi > " + fifo + R"( && echo '{"serviceName":"writer","status":"Healthy"}')");
  probes.Script("reader", "read line < " + fifo + R"( && echo '{"serviceName":"reader","status":"Healthy"}')");
  RunHealthResp merged = Merged(Query(probes, std::chrono::seconds(30)));
  EXPECT_EQ(Listed(merged), (std::vector<std::pair<std::string, std::string>>{{"reader", "Healthy"}, {"writer", "Healthy"}}));
}

TEST(HealthQuery, ExactReportText) {
  ProbeDir probes;
  // The quoted END keeps the shell from expanding anything in the text, so the report arrives
  // exactly as written.
  probes.Script("db", R"(cat <<'END'
{"serviceName":"db","type":"service","status":"Partially Healthy","runningSince":1.7e9,"extra":1,
 "children":[{"serviceName":"disk","status":"Unhealthy","runningSince":"2024-01-01 <boot>"}],
 "additionalInfo":"replica & lag"}
END)");
  agentrpc::RPCResp reply = Query(probes);
  // The child is "Unhealthy" but the overall word follows the top report alone. Also seen here:
  // 1.7e9 becomes 1700000000, the unknown key is dropped, the child gets an empty type, and the
  // single extra text becomes a list.
  EXPECT_EQ(Json(reply),
            R"({"serviceHealth":[{"serviceName":"db","type":"service","status":"Partially Healthy","runningSince":1700000000,)"
            R"("children":[{"serviceName":"disk","type":"","status":"Unhealthy","runningSince":"2024-01-01 \u003cboot\u003e"}],)"
            R"("AdditionalInfo":["replica \u0026 lag"]}],"health":"Partially Healthy"})");
}

TEST(HealthQuery, DirectoryWithoutProbes) {
  ProbeDir probes;
  for (const char* own : {"hubward", "statusward", "selfprobe"}) probes.Reporting(own, "Healthy");
  fs::create_directory(probes.path("subdir"));
  // A healthy probe one level down: if the listing went into subdirectories, the query would
  // succeed instead of failing.
  probes.Reporting("subdir/inner", "Healthy");
  {
    // This scope ends the first capture before another one is set up further down.
    cluster_test::LogCapture log;
    ExpectFailure(Query(probes), "ErrDashAgentFailedToFetchHealth", "Error wile exectuting the scripts");
    EXPECT_TRUE(Logged(log.Entries(), "debug: [No file to execture]"));
  }
  ProbeDir empty;
  ExpectFailure(Query(empty), "ErrDashAgentFailedToFetchHealth", "Error wile exectuting the scripts");
  // A probe "directory" that is a file opens and lists nothing.
  const std::string file = probes.Reporting("plain", "Healthy");
  // With the trailing slash the system refuses to open a plain file as a directory, which gives
  // the internal error; without it the open succeeds and the outcome is that of an empty
  // directory.
  ExpectFailure(QueryIn(file + "/"), "ErrInternalError", "Error while reading the direcotry");
  ExpectFailure(QueryIn(file), "ErrDashAgentFailedToFetchHealth", "Error wile exectuting the scripts");

  cluster_test::LogCapture log;
  const std::string missing = probes.dir() + "missing/";
  ExpectFailure(QueryIn(missing), "ErrInternalError", "Error while reading the direcotry");
  const auto entries = log.Entries();
  // Two lines are logged: the cause with the path, and the general message that the reply also
  // carries.
  EXPECT_TRUE(Logged(entries, "error: failed opening directory: open " + missing + ": no such file or directory"));
  EXPECT_TRUE(Logged(entries, "error: Error while reading the direcotry"));
}

TEST(HealthQuery, ListingSkipsOwnProgramsAndDirectoriesButNotLinks) {
  ProbeDir probes;
  for (const char* own : {"hubward", "statusward", "selfprobe"}) probes.Reporting(own, "Healthy");
  fs::create_directory(probes.path("subdir"));
  const std::string script = probes.Reporting("probe", "Healthy");
  const std::string hub = probes.Reporting("hubward.sh", "Healthy");  // names are compared whole
  // The listing does not follow links to see what they point to, so a link to a directory is
  // listed although the directory itself is skipped.
  fs::create_directory_symlink(probes.path("subdir"), probes.path("link_to_dir"));
  fs::create_symlink(script, probes.path("link_to_probe"));

  // The entry put in beforehand must survive, since ReadDir appends to the list and does not
  // replace it.
  std::vector<std::string> paths{"kept"};
  ASSERT_EQ(ReadDir(probes.dir(), paths), nullptr);
  std::sort(paths.begin(), paths.end());
  // Sorted by bytes: the full paths begin with a slash, which comes before the k of "kept".
  EXPECT_EQ(paths, (std::vector<std::string>{hub, probes.path("link_to_dir"), probes.path("link_to_probe"), script, "kept"}));
}

}  // namespace
}  // namespace health
