// The restart that follows a pushed configuration with a new agent port: the service manager stops
// this process and starts a new one, which takes its port from OSTRA at start-up.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/process.hpp"
#include "runtime/runtime.hpp"

namespace hubward {

inline constexpr std::chrono::seconds kRestartDelay{10};
inline constexpr const char* kServiceManager = "systemctl";
inline constexpr const char* kHubwardUnit = "brel-hubward.service";

struct RestartDeps {
  // Runs the service manager to its end; empty: the runtime's process runner. Called on a blocking
  // thread.
  std::function<base::ProcessResult(const base::ProcessSpec&)> run;
};

// Waits kRestartDelay on the runtime's sleeper (the answer to the update is long gone by then), then
// runs "systemctl restart brel-hubward.service". A failure is logged with the tool's output; there is
// no retry. A stop during the wait cancels it.
boost::asio::awaitable<void> RestartHubward(runtime::Runtime& rt, RestartDeps deps = {});

// Starts RestartHubward as a task of its own on the runtime's loop.
void StartRestartTask(runtime::Runtime& rt, RestartDeps deps = {});

}  // namespace hubward
