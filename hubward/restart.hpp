// The restart that follows a pushed configuration with a new agent port: the service manager stops
// this process and starts a new one, which takes its port from OSTRA at start-up.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace hubward {

inline constexpr std::chrono::seconds kRestartDelay{10};
// How long "systemctl restart" may run; past it the tool is killed and the restart counts as failed.
inline constexpr std::chrono::seconds kRestartToolLimit{120};
inline constexpr const char* kServiceManager = "systemctl";
inline constexpr const char* kHubwardUnit = "brel-hubward.service";

// Waits kRestartDelay on the runtime's sleeper (the answer to the update is long gone by then), then
// runs "systemctl restart brel-hubward.service" through the runtime's process runner. A failure is logged with the tool's output; there is
// no retry. A stop during the wait cancels it. False only when the tool failed: the agent then keeps
// serving on its old port.
boost::asio::awaitable<bool> RestartHubward(runtime::Runtime& rt);

// Starts RestartHubward as a task of its own on the runtime's loop; `failed` (if any) runs on that
// task when the restart did not happen.
void StartRestartTask(runtime::Runtime& rt, std::function<void()> failed = {});

}  // namespace hubward
