// The start-up search for OSTRA in the directory: two attempts, each failure followed by its wait on
// the runtime's sleeper (120 s, then 240 s).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "discovery/discovery.hpp"
#include "runtime/runtime.hpp"

namespace agentmain {

inline constexpr std::chrono::seconds kFirstDiscoveryWait{120};  // doubles after each failure
inline constexpr int kDiscoveryAttempts = 2;

// One look for OSTRA in the directory.
using DiscoveryAttempt = std::function<base::Result<std::shared_ptr<discovery::OstraInfo>>()>;

// The programs' attempt: a fresh directory source each time, no fixed address, a new record.
DiscoveryAttempt DirectoryAttempt(runtime::Runtime& rt);

// The record found; null after the last failure and its wait, or once a wait is cut short because the
// program is stopping (rt.stopping() tells which). `after_last` ends the status line of the last
// failure: what the agent does once its wait is over. Blocking.
std::shared_ptr<discovery::OstraInfo> FindOstra(runtime::Runtime& rt, const DiscoveryAttempt& attempt,
                                                std::string_view after_last);

}  // namespace agentmain
