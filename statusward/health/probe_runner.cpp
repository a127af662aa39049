#include "health/probe_runner.hpp"

#include <atomic>
#include <mutex>
#include <utility>


#include "json/scanner.hpp"
#include "base/peer_text.hpp"
#include "runtime/process.hpp"
#include "clog/clog.hpp"
#include "health/ranking.hpp"
#include "runtime/wait_all.hpp"

namespace health {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The merged report of one query, the lock its probe tasks share, and who is told of each run.
struct Query {
  RunHealthResp& merged;
  std::mutex lock;
  ProbeObserver* observer;
};

void Accept(Query& q, ServiceHealth report) {
  std::lock_guard hold(q.lock);
  q.merged.ServiceHealth.push_back(std::move(report));
  AddFinalHealthStatus(q.merged, q.merged.ServiceHealth.back());
}

asio::awaitable<void> RunProbe(runtime::ProcessRunner& processes, const std::string& path,
                               std::chrono::milliseconds deadline, Query& q) {
  const Clock::time_point start = Clock::now();
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  runtime::ProcessSpec job;
  job.program = path;
  job.output = runtime::ProcessSpec::kStdoutOnly;
  job.deadline = deadline;
  job.contain = true;  // nothing a probe starts outlives its run, in its group or out of it
  runtime::ProcessResult run = co_await processes.Run(std::move(job));
  const Clock::duration took = Clock::now() - start;
  clog::Debugf("Time taken in executing the script %s is %v\n", path, std::chrono::duration<double>(took).count());
  ProbeObserver* observer = q.observer;
  auto ended = [&](ProbeOutcome outcome) {
    if (observer) observer->ProbeEnded(outcome, took);
  };

  if (run.timed_out) {
    clog::Errorf("%d seconds deadline exceeded for script - %s\n",
                 static_cast<base::GoInt>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()), path);
    ended(ProbeOutcome::kTimedOut);
    co_return;
  }
  if (!run.ok()) {
    clog::Errorf("Error while executing script %s, out: %s, err: %+v", path, base::CapForLog(run.out),
                 base::CapForLog(run.error()->Error()));
    ended(ProbeOutcome::kFailed);
    co_return;
  }
  // A report this large is no report: the start of it would be kept as if it were whole. Logging
  // megabytes of it says nothing more than its size.
  if (run.out_truncated) {
    clog::Errorf("Error while executing script %s, out: %s, err: %+v", path, std::string(),
                 base::NewError(base::Sprintf("output larger than %d bytes", static_cast<base::GoInt>(runtime::kMaxCapturedOutput))));
    ended(ProbeOutcome::kFailed);
    co_return;
  }
  if (run.out.empty()) {
    clog::Debugf("Output from the script %s is emptry", path);
    ended(ProbeOutcome::kRejected);
    co_return;
  }
  if (!IsOneJsonValue(run.out)) {
    clog::Errorf("Output is not json for file %s out: %s, excluding it...", path, base::CapForLog(run.out));
    ended(ProbeOutcome::kRejected);
    co_return;
  }
  ServiceHealth report;
  if (ReadServiceHealth(run.out, report)) {
    clog::Errorf("Error in Umarshalling the the json received from %s, out: %s", path, base::CapForLog(run.out));
    ended(ProbeOutcome::kRejected);
    co_return;
  }
  // One report nested too deep would make the whole answer unreadable to OSTRA.
  if (!FitsInAnswer(report)) {
    clog::Errorf("Report from %s is nested deeper than the health answer may be (%d levels in all), excluding it...",
                 path, static_cast<base::GoInt>(base::json_detail::kMaxDepth));
    ended(ProbeOutcome::kRejected);
    co_return;
  }
  clog::Debugf("Service helath output : %s, from file : %s", base::CapForLog(base::Sprintf("%+v", report)), path);
  Accept(q, std::move(report));
  ended(ProbeOutcome::kOk);
}

}  // namespace

asio::awaitable<void> ExecuteHealthExec(runtime::ProcessRunner& processes, RunHealthResp& merged,
                                        const std::vector<std::string>& paths,
                                        std::chrono::milliseconds deadline, ProbeObserver* observer) {
  const Clock::time_point start = Clock::now();
  Query q{merged, {}, observer};
  std::vector<asio::awaitable<void>> probes;
  probes.reserve(paths.size());
  for (const std::string& path : paths) probes.push_back(RunProbe(processes, path, deadline, q));
  co_await runtime::WaitAll(std::move(probes));
  clog::Debugf("Total time taken in execution of all the scripts %v\n", SecondsSince(start));
  if (observer) observer->QueryEnded();
}

}  // namespace health
