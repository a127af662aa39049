// What the probe runner tells its observer: one outcome per probe run, then the query's end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "health/probe_runner.hpp"
#include "test_runtime.hpp"

namespace {

using health::ProbeOutcome;

// Runs five small shell scripts as health probes, each ending differently, and counts what the
// runner reports to its observer. Seen tallies outcomes, the longest run and the ends of queries;
// the test reads it only after the blocking run has returned.
struct Seen final : health::ProbeObserver {
  void ProbeEnded(ProbeOutcome outcome, std::chrono::nanoseconds took) noexcept override {
    ++outcomes[outcome];
    longest = std::max(longest, took);
  }
  void QueryEnded() noexcept override { ++queries; }
  std::map<ProbeOutcome, int> outcomes;
  std::chrono::nanoseconds longest{0};
  int queries = 0;
};

TEST(ProbeObserver, ToldEachRunsOutcomeAndTheQuery) {
  char name[] = "/tmp/probe_observer_XXXXXX";
  // mkdtemp writes the final name over the X's, so name must be a writable array.
  const std::string dir = ::mkdtemp(name);
  // exits1 prints a valid answer yet counts as failed by its exit code. In slow, exec replaces the
  // shell, so killing the probe kills the sleep itself.
  const std::pair<const char*, const char*> scripts[] = {
      {"ok", "echo '{\"serviceName\":\"ok\",\"status\":\"Healthy\"}'"},
      {"exits1", "echo '{\"serviceName\":\"x\",\"status\":\"Healthy\"}'; exit 1"},
      {"garbage", "echo 'not json'"},
      {"silent", "true"},
      {"slow", "exec sleep 30"},
  };
  std::vector<std::string> paths;
  for (auto [file, body] : scripts) {
    paths.push_back(dir + "/" + file);
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed.
    std::ofstream(paths.back()) << "#!/bin/sh\n" << body << "\n";
    ::chmod(paths.back().c_str(), 0755);
  }

  Seen seen;
  health::RunHealthResp merged;
  testsupport::RunBlocking(health::ExecuteHealthExec(testsupport::TestRuntime().processes(), merged, paths,
                                                     std::chrono::milliseconds(300), &seen));
  std::filesystem::remove_all(dir);

  const std::map<ProbeOutcome, int> expected = {
      {ProbeOutcome::kOk, 1}, {ProbeOutcome::kFailed, 1}, {ProbeOutcome::kRejected, 2}, {ProbeOutcome::kTimedOut, 1}};
  EXPECT_EQ(seen.outcomes, expected);
  EXPECT_EQ(seen.queries, 1);
  EXPECT_GE(seen.longest, std::chrono::milliseconds(300));  // the killed probe ran to its deadline
  // Only ok adds to the merged answer; what exits1 printed is left out.
  EXPECT_EQ(merged.ServiceHealth.size(), 1u);
}

}  // namespace
