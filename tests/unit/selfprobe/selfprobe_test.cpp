// The probe's checks against fake "systemctl" and "ps" (shell scripts first on the runtime's search
// path), including
// tools that hang or flood, its report text, and the health file's replacement.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dashboardhealth.hpp"
#include "runtime/runtime.hpp"
#include "sanitizers.hpp"

namespace {

namespace dh = dashboardhealth;
namespace fs = std::filesystem;

std::int64_t Now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a directory of its own for fake commands and health files, and removes it
// afterwards. A test writes its fakes, then calls Check, which looks them up through
// program_path_.
class SelfProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the generated name over the X characters.
    char tmpl[] = "/tmp/selfprobe_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The directory comes before the default ones, so a fake hides the real command of the same
    // name.
    program_path_ = dir_.string() + ":" + std::string(runtime::kDefaultProgramPath);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A fake command: `cases` is the body of a shell `case "$*" in ... esac`; anything else prints
  // nothing and exits 1, as an unknown unit does.
  void Fake(const std::string& name, const std::string& cases) {
    fs::path p = dir_ / name;
    // The shell joins the arguments with spaces in "$*", so a pattern holds the whole command line
    // after the program's name. The temporary stream closes at the end of this statement; a script
    // still open for writing could not be executed.
    std::ofstream(p) << "#!/bin/sh\ncase \"$*\" in\n" << cases << "\n*) exit 1 ;;\nesac\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  // The check, run as selfprobe's main runs it: through a runtime of one loop thread.
  int Check(std::vector<dh::ServiceStatus>& services, const dh::ToolLimits& limits = {}) const {
    // Built anew for each check, so a test may change program_path_ beforehand.
    runtime::Runtime rt({.threads = 1, .program_path = program_path_});
    return dh::CheckServiceHealth(rt, services, limits);
  }

  fs::path dir_;
  std::string program_path_;
  std::string old_path_;
};

// A running service takes three answers: enabled, active, and the process number that is then
// passed to ps.
constexpr const char* kHubwardRunning =
    "'is-enabled brel-hubward') echo enabled ;;\n'is-active brel-hubward') echo active ;;\n"
    "'show brel-hubward --property MainPID') echo MainPID=100 ;;\n";
// The spaces around "enabled" are deliberate: the check must accept the word with blanks about it.
constexpr const char* kStatuswardRunning =
    "'is-enabled brel-statusward') echo ' enabled ' ;;\n'is-active brel-statusward') echo active ;;\n"
    "'show brel-statusward --property MainPID') echo 'MainPID=200' ;;\n";
// Answers as ps does, a heading and then the seconds: process 100 has run for 50 s and process 200
// for 7 s. The indented form for 100 shows that leading blanks do not matter.
constexpr const char* kPs = "'-p 100 -o etimes') printf '  ELAPSED\\n    50\\n' ;;\n'-p 200 -o etimes') printf 'ELAPSED\\n7\\n' ;;\n";

TEST_F(SelfProbe, ChecksEachServiceAndTheLastOneSettingAResultDecides) {
  constexpr std::int64_t kUnknown = -1;  // the start time is the current time less the elapsed seconds
  struct Case {
    const char* name;
    std::string systemctl, ps;
    // A running service sets no result, so an earlier one stands: disabled then running gives
    // kDisabled. Otherwise the later service wins: stopped then disabled gives kDisabled, disabled
    // then stopped gives kNotRunning.
    int result;
    // As the cases show, 0 is running, 1 stopped and 2 disabled.
    int hub_status, sw_status;
    std::int64_t hub_elapsed, sw_elapsed;  // kUnknown: Uptime stays 0
  } cases[] = {
      {"both running", std::string(kHubwardRunning) + kStatuswardRunning, kPs, dh::kRunning, 0, 0, 50, 7},
      {"front agent disabled, health agent running",
       std::string("'is-enabled brel-hubward') echo disabled ;;\n") + kStatuswardRunning, kPs, dh::kDisabled, 2, 0,
       kUnknown, 7},
      {"front agent stopped, health agent disabled",
       "'is-enabled brel-hubward') echo enabled ;;\n'is-active brel-hubward') echo inactive ;;\n"
       "'is-enabled brel-statusward') echo disabled ;;\n",
       kPs, dh::kDisabled, 1, 2, kUnknown, kUnknown},
      {"front agent disabled, health agent stopped",
       "'is-enabled brel-hubward') echo disabled ;;\n'is-enabled brel-statusward') echo enabled ;;\n"
       "'is-active brel-statusward') echo failed ;;\n",
       kPs, dh::kNotRunning, 2, 1, kUnknown, kUnknown},
      {"static unit changes nothing", std::string("'is-enabled brel-hubward') echo static ;;\n") + kStatuswardRunning,
       kPs, dh::kRunning, 0, 0, kUnknown, 7},
      {"failing show: result 1, service itself still running",
       std::string("'is-enabled brel-hubward') echo enabled ;;\n'is-active brel-hubward') echo active ;;\n") +
           kStatuswardRunning,
       kPs, dh::kNotRunning, 0, 0, kUnknown, 7},
      {"main process not found", std::string(kHubwardRunning) + kStatuswardRunning, "'-p 200 -o etimes') echo ELAPSED; echo 7 ;;",
       dh::kRunning, 0, 0, kUnknown, 7},
      {"elapsed time that is no number counts as 0", std::string(kHubwardRunning) + kStatuswardRunning,
       "'-p 100 -o etimes') printf 'ELAPSED\\n1x\\n' ;;\n'-p 200 -o etimes') echo ELAPSED ;;", dh::kRunning, 0, 0, 0,
       kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake("systemctl", c.systemctl);
    Fake("ps", c.ps);
    // Check writes into the records, so each case starts from fresh ones.
    std::vector<dh::ServiceStatus> services = dh::CoreServices();
    // The check reads the clock somewhere between before and after, so the start time is tested as
    // a range. With before 1000, after 1001 and 50 s elapsed, both 950 and 951 are right.
    std::int64_t before = Now();
    EXPECT_EQ(Check(services), c.result);
    std::int64_t after = Now();
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].Status, c.hub_status);
    EXPECT_EQ(services[1].Status, c.sw_status);
    for (auto [svc, elapsed] : {std::pair{services[0], c.hub_elapsed}, std::pair{services[1], c.sw_elapsed}}) {
      // Unknown differs from an elapsed time of 0: the output "1x" counts as 0 and gives the
      // current time as the start, while a heading with no value leaves Uptime at 0.
      if (elapsed == kUnknown) {
        EXPECT_EQ(svc.Uptime, 0) << svc.ServiceName;
      } else {
        EXPECT_GE(svc.Uptime, before - elapsed) << svc.ServiceName;
        EXPECT_LE(svc.Uptime, after - elapsed) << svc.ServiceName;
      }
    }
  }
}

TEST_F(SelfProbe, MissingCommandsLeaveEverythingAsItWas) {
  program_path_ = dir_.string();  // neither systemctl nor ps exists
  std::vector<dh::ServiceStatus> services = dh::CoreServices();
  // A command that cannot be found sets no result, unlike one that hangs or floods, which gives
  // kNotRunning.
  EXPECT_EQ(Check(services), dh::kRunning);
  EXPECT_EQ(services[0].Status, 0);
  EXPECT_EQ(services[1].Uptime, 0);
}

TEST(SelfProbeReport, IndentedWithKeysInOrderAndNullForEmptyLists) {
  std::vector<dh::ServiceStatus> services = dh::CoreServices();
  services[0].Uptime = 1700000000;
  // A service that is not running also gets its additionalInfo filled in; the healthy one keeps
  // null there.
  services[1].Status = dh::kNotRunning;
  dh::ServiceHealth top{.ServiceName = "BREL Core Services", .Status = "Unhealthy", .Children = dh::ToServiceHealth(services)};
  top.Children[0].ServiceName = "a<b>&\"c\"\n";
  EXPECT_EQ(dh::IndentedJson(top),
            "{\n"
            "  \"serviceName\": \"BREL Core Services\",\n"
            "  \"status\": \"Unhealthy\",\n"
            "  \"runningSince\": 0,\n"
            "  \"additionalInfo\": null,\n"
            "  \"children\": [\n"
            "    {\n"
            "      \"serviceName\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"\\n\",\n"
            "      \"status\": \"Healthy\",\n"
            "      \"runningSince\": 1700000000,\n"
            "      \"additionalInfo\": null,\n"
            "      \"children\": null\n"
            "    },\n"
            "    {\n"
            "      \"serviceName\": \"BREL Statusward\",\n"
            "      \"status\": \"Unhealthy\",\n"
            "      \"runningSince\": 0,\n"
            "      \"additionalInfo\": [\n"
            "        \"BREL Statusward\",\n"
            "        \"Common_DaemonService2\"\n"
            "      ],\n"
            "      \"children\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

// A tool that hangs, floods or outlives its budget fails the check it serves: the probe says
// Unhealthy (result 1), the service's own record stays as it was, and the run ends within its limits.
TEST_F(SelfProbe, ToolsThatHangOrFloodFailTheirCheckWithinTheLimits) {
  // Half a second per tool is far below the 30 s the fakes sleep, so a run that waited for one of
  // them could not be mistaken for a run that cut it off.
  const dh::ToolLimits limits{.each = std::chrono::milliseconds(500), .whole = std::chrono::seconds(4),
                              .max_output = 64 * 1024};
  const std::string hub_enabled = "'is-enabled brel-hubward') echo enabled ;;\n";
  const std::string hub_active = "'is-active brel-hubward') echo active ;;\n";
  const std::string hub_show = "'show brel-hubward --property MainPID') echo MainPID=100 ;;\n";
  // The fault is confined to the front agent, or to ps for its process. In the background child
  // case the script exits at once, but the sleep inherits its output, so waiting for the end of
  // that output would take 30 s. In the last case the hanging entry precedes kPs because the shell
  // takes the first pattern that matches.
  struct Case {
    const char* name;
    std::string systemctl, ps;
  } cases[] = {
      {"is-enabled hangs", "'is-enabled brel-hubward') sleep 30 ;;\n" + std::string(kStatuswardRunning), kPs},
      {"is-active hangs", hub_enabled + "'is-active brel-hubward') sleep 30 ;;\n" + kStatuswardRunning, kPs},
      {"show floods without end", hub_enabled + hub_active + "'show brel-hubward --property MainPID') yes MainPID=100 ;;\n" +
                                      kStatuswardRunning,
       kPs},
      {"is-enabled floods and exits 0",
       "'is-enabled brel-hubward') head -c 10000000 /dev/zero; echo enabled ;;\n" + std::string(kStatuswardRunning), kPs},
      {"answer given, but a background child keeps the output open",
       "'is-enabled brel-hubward') sleep 30 & echo enabled ;;\n" + std::string(kStatuswardRunning), kPs},
      {"ps hangs", std::string(kHubwardRunning) + kStatuswardRunning, "'-p 100 -o etimes') sleep 30 ;;\n" + std::string(kPs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake("systemctl", c.systemctl);
    Fake("ps", c.ps);
    std::vector<dh::ServiceStatus> services = dh::CoreServices();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Check(services, limits), dh::kNotRunning);
    const auto took = std::chrono::steady_clock::now() - start;
    // One tool's limit and the other service's quick checks, with room for a loaded machine.
    EXPECT_LT(took, limits.each + std::chrono::seconds(2));
    EXPECT_EQ(services[0].Status, dh::kRunning);
    EXPECT_EQ(services[0].Uptime, 0);
    EXPECT_EQ(services[1].Status, dh::kRunning);  // the other service is still checked
    EXPECT_NE(services[1].Uptime, 0);
  }
}

TEST_F(SelfProbe, SlowToolsStopAtTheWholeChecksLimit) {
  // Each tool answers within its own limit but slowly: the check as a whole still ends on time.
  const dh::ToolLimits limits{.each = std::chrono::seconds(5), .whole = std::chrono::milliseconds(1200)};
  // One service alone needs four calls of 0.4 s, 1.6 s in all, which is already more than the 1.2
  // s allowed for the check, though no call comes near its own 5 s.
  Fake("systemctl", "'is-enabled '*) sleep 0.4; echo enabled ;;\n'is-active '*) sleep 0.4; echo active ;;\n"
                    "'show '*) sleep 0.4; echo MainPID=100 ;;");
  Fake("ps", "'-p 100 -o etimes') sleep 0.4; echo ELAPSED; echo 5 ;;");
  std::vector<dh::ServiceStatus> services = dh::CoreServices();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Check(services, limits), dh::kNotRunning);
  EXPECT_LT(std::chrono::steady_clock::now() - start, limits.whole + std::chrono::seconds(1));
}

TEST_F(SelfProbe, AFloodingToolCostsLittleMemory) {
  // About 200 MB of output, so a probe that stored it all would stand out clearly against the 16
  // MiB allowed below.
  Fake("systemctl", "'is-enabled '*) head -c 200000000 /dev/zero ;;");
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::vector<dh::ServiceStatus> services = dh::CoreServices();
  EXPECT_EQ(Check(services), dh::kNotRunning);  // the default limits
  ::getrusage(RUSAGE_SELF, &after);
  // The peak that getrusage reports is in KiB on Linux and never falls, so the difference is what
  // this check added. Sanitizers bring memory of their own, which would blur it.
  if (!kUnderSanitizers) {
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB more at the peak";
  }
}

TEST_F(SelfProbe, HealthFileIsReplacedWholeOrTheFailureNamed) {
  fs::path file = dir_ / "health.json";
  // Longer than the new report, so any remainder of the old content would show.
  std::ofstream(file) << std::string(500, 'x');
  fs::permissions(file, fs::perms(0640));
  EXPECT_EQ(dh::WriteHealthFile(file, "{}"), std::nullopt);
  EXPECT_EQ(Slurp(file), "{}");  // the longer old content is gone
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0640));  // kept

  fs::path fresh = dir_ / "fresh.json";
  // The mask is set so that the expected 0644 does not depend on the environment. It applies to
  // the whole process and is therefore restored right after the write.
  mode_t old_mask = ::umask(022);
  EXPECT_EQ(dh::WriteHealthFile(fresh, "{\"a\":1}"), std::nullopt);
  ::umask(old_mask);
  EXPECT_EQ(Slurp(fresh), "{\"a\":1}");
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms(0644));

  // Three ways to fail, each with its own message: the parent directory is missing, the parent is
  // a regular file, and the path itself is a directory.
  std::string missing_dir = (dir_ / "nodir" / "h.json").string();
  std::string under_file = (file / "h.json").string();
  EXPECT_EQ(dh::WriteHealthFile(missing_dir, "{}"), "Error Creating " + missing_dir);
  EXPECT_EQ(dh::WriteHealthFile(under_file, "{}"), "Error getting file info for " + under_file);
  EXPECT_EQ(dh::WriteHealthFile(dir_.string(), "{}"), "Error Opening " + dir_.string());

  // A write that fails (here past the file size limit) is named with its reason, and the old
  // report stays whole.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // A write past the file size limit raises SIGXFSZ, which by default ends the process; with the
  // signal ignored, the write fails with "file too large" instead.
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit tiny = old_limit;
  // The report has 7 bytes, so a limit of 1 cannot hold it. Only the soft limit is lowered, as a
  // lowered hard limit could not be raised again without privileges.
  tiny.rlim_cur = 1;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  std::optional<std::string> failure = dh::WriteHealthFile(file, "{\"b\":2}");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and handler are back in place before the expectations, whose messages may themselves go
  // to a file.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(failure, "Unable to Write Health to file " + file.string() + " with error write " + file.string() +
                         ": file too large");
  EXPECT_EQ(Slurp(file), "{}");
  // The two entries are health.json and fresh.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2) << "no temporary file left";
}

TEST_F(SelfProbe, ALinkAtTheHealthFileIsReplacedNotFollowed) {
  fs::path target = dir_ / "elsewhere";
  std::ofstream(target) << "not ours";
  fs::path link = dir_ / "health.json";
  fs::create_symlink(target, link);
  EXPECT_EQ(dh::WriteHealthFile(link, "{}"), std::nullopt);
  // The link itself must have given way to a regular file, with the file it pointed to left
  // untouched.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(link), "{}");
  EXPECT_EQ(Slurp(target), "not ours");

  fs::path dangling = dir_ / "dangling.json";
  fs::create_symlink(dir_ / "missing", dangling);
  EXPECT_EQ(dh::WriteHealthFile(dangling, "{}"), std::nullopt);
  // Opening the path through the link for creation would have made this file.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(Slurp(dangling), "{}");
}

// A reader polling the file while it is rewritten again and again only ever sees one report whole.
TEST_F(SelfProbe, AReaderNeverSeesAPartialHealthFile) {
  const fs::path file = dir_ / "health.json";
  // The two differ in letter and length, so a shortened report or a mix of both equals neither.
  const std::string reports[] = {std::string(20000, 'a'), std::string(300, 'b')};
  // Written before the reader starts, so that there is a report to find from the first poll on.
  ASSERT_EQ(dh::WriteHealthFile(file, reports[0]), std::nullopt);
  constexpr int kRewrites = 40;
  std::atomic<bool> done{false};
  // Plain integers are enough: only the reader changes them, and the test looks at them after the
  // join.
  int polls = 0, torn = 0;
  std::thread reader([&] {
    while (!done) {
      std::string seen = Slurp(file);
      ++polls;
      // An empty read counts as torn too, so a moment in which the file is missing or truncated
      // would be caught.
      if (seen != reports[0] && seen != reports[1]) ++torn;
    }
  });
  for (int i = 0; i < kRewrites; ++i) EXPECT_EQ(dh::WriteHealthFile(file, reports[i % 2]), std::nullopt);
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << polls << " polls during " << kRewrites << " rewrites";
  // Guards against an empty success: the reader must have polled more often than the file was
  // rewritten.
  EXPECT_GT(polls, kRewrites);
}

}  // namespace
