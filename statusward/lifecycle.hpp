// The health agent's process: start-up in its fixed order, the signal wait, and the stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "discovery/discovery.hpp"
#include "runtime/runtime.hpp"

namespace statusward {

inline constexpr const char* kLogFilePath = "/var/opt/vorlin/log/statusward/statusward.log";
inline constexpr int kExitNoOstra = 32;
inline constexpr std::chrono::seconds kFirstDiscoveryWait{120};

// One look for OSTRA in the directory.
using DiscoveryAttempt = std::function<base::Result<std::shared_ptr<discovery::OstraInfo>>()>;

// The programs' attempt: a fresh directory source each time, no fixed address, a new record.
DiscoveryAttempt DirectoryAttempt(runtime::Runtime& rt);

// Two attempts, each failure followed by a wait on the runtime's sleeper (120 s, then 240 s). The
// record found, or empty after the second failure and its wait (the caller exits with 32). Blocking.
std::optional<std::shared_ptr<discovery::OstraInfo>> FindOstra(runtime::Runtime& rt, const DiscoveryAttempt& attempt);

// Blocks until SIGINT or SIGTERM. Until called, both keep their default action.
void waitForSignal(runtime::Runtime& rt);

// The whole life of the process; returns the exit status.
int Run();

}  // namespace statusward
