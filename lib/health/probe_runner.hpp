// Runs the probes of one health query, all at once, and merges the reports they print.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "health/report.hpp"

namespace health {

inline constexpr std::chrono::milliseconds kProbeDeadline{15'000};

// Starts every probe at once on the awaiting coroutine's executor (no shell, no arguments, empty
// standard input, standard error dropped), each killed when `deadline` passes, and returns when all
// have ended. A probe counts only when it exits 0 in time with one JSON report that reads
// (report.hpp); then, under the query's lock, its report is appended to merged.ServiceHealth and
// ranked into merged.Health, so the reports stand in the order their probes finished. Every other
// outcome is logged and leaves merged as it was. Output beyond base::kMaxCapturedOutput counts as a
// failed run.
boost::asio::awaitable<void> ExecuteHealthExec(RunHealthResp& merged, const std::vector<std::string>& paths,
                                               std::chrono::milliseconds deadline = kProbeDeadline);

}  // namespace health
