// Runs the probes of one health query, all at once, and merges the reports they print.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "health/report.hpp"
#include "runtime/process.hpp"

namespace health {

inline constexpr std::chrono::milliseconds kProbeDeadline{15'000};

// How one probe run ended: its report taken; the program failed (did not start, exit status not 0,
// output past the limit); killed at the deadline; or it printed no usable report.
enum class ProbeOutcome { kOk, kFailed, kTimedOut, kRejected };

// Told of every probe run and every query, on the query's task: it must not block. Handed to each
// query by its caller; it must outlive the query.
class ProbeObserver {
 public:
  virtual ~ProbeObserver() = default;
  virtual void ProbeEnded(ProbeOutcome outcome, std::chrono::nanoseconds took) noexcept = 0;
  virtual void QueryEnded() noexcept = 0;
};

// Starts every probe at once through `processes`, on the awaiting coroutine's executor (no shell, no arguments, empty
// standard input, standard error dropped), each killed when `deadline` passes, and returns when all
// have ended. A probe counts only when it exits 0 in time with one JSON report that reads
// (report.hpp); then, under the query's lock, its report is appended to merged.ServiceHealth and
// ranked into merged.Health, so the reports stand in the order their probes finished. Every other
// outcome is logged and leaves merged as it was. Output beyond runtime::kMaxCapturedOutput counts as a
// failed run. `observer`, when given, is told of each run and of the query.
boost::asio::awaitable<void> ExecuteHealthExec(runtime::ProcessRunner& processes, RunHealthResp& merged,
                                               const std::vector<std::string>& paths,
                                               std::chrono::milliseconds deadline = kProbeDeadline,
                                               ProbeObserver* observer = nullptr);

}  // namespace health
