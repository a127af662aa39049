// The core services probe: asks the service manager about the two agent services and writes the
// result as a health report for the dashboard. Of the agents' library it links only the runtime (its
// process runner: deadline, bounded capture) and the base package (the replacement of a file we own).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace dashboardhealth {

inline constexpr const char* kHealthFile = "/etc/opt/vorlin/dashboard/statusward_health.json";
inline constexpr const char* kDaemonMessageKey = "Common_DaemonService2";

enum : int { kRunning = 0, kNotRunning = 1, kDisabled = 2 };

// One service to examine.
struct ServiceStatus {
  std::string DisplayName;
  std::string ServiceName;  // the unit's name
  std::int64_t Uptime = 0;  // start of its main process, seconds since the epoch; 0 until known
  int Status = kRunning;
};

// A health report in the dashboard's format, as this probe writes it.
struct ServiceHealth {
  std::string ServiceName;
  std::string Status;  // "Healthy" or "Unhealthy"
  std::int64_t Uptime = 0;
  std::vector<std::string> AdditionalInfo;  // empty: written as null
  std::vector<ServiceHealth> Children;      // empty: written as null
};

// The two agent services, in report order.
std::vector<ServiceStatus> CoreServices();

// Bounds on the tools a check runs. A tool still running after `each` (its whole process group is
// then killed) or printing more than `max_output` bytes fails its check; once `whole` is spent no
// further tool is started and the checks left fail the same way.
struct ToolLimits {
  std::chrono::milliseconds each{10'000};
  std::chrono::milliseconds whole{30'000};
  std::size_t max_output = 1 << 20;
};

// Runs "systemctl" and "ps" (names looked up in the runtime's program search path) through the
// runtime's process runner for each service, fills in Uptime and Status, and returns the probe's result: the value set by the last service whose check set one (kNotRunning or
// kDisabled), else kRunning. A tool past its limits sets kNotRunning and leaves the service as it is.
int CheckServiceHealth(runtime::Runtime& rt, std::vector<ServiceStatus>& services, const ToolLimits& limits = {});

// One report per service, in order.
std::vector<ServiceHealth> ToServiceHealth(const std::vector<ServiceStatus>& services);

// The report as two-space indented JSON, keys in field order, no trailing line break.
std::string IndentedJson(const ServiceHealth& report);

// Replaces the file with one holding `text`, written beside it and renamed over it, so a reader sees
// the old report or the new one whole; a symbolic link at the path is replaced, not followed. A file
// already there keeps its permission bits, a new one gets 0666 less the umask. On failure, the message
// to print: "Error Creating <path>", "Error getting file info for <path>", "Error Opening <path>" or
// "Unable to Write Health to file <path> with error <error>".
std::optional<std::string> WriteHealthFile(const std::string& path, const std::string& text);

// Builds the top-level report and writes it to `path`; on failure prints the message on standard
// output (no line break) and exits with status 1.
void ToDashboardView(const std::string& name, const std::string& status, std::int64_t uptime,
                     std::vector<std::string> additional_info, std::vector<ServiceHealth> children,
                     const std::string& path);

}  // namespace dashboardhealth
