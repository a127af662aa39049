#include "routes.hpp"

namespace hubward {

rest::Routes routesInit(const HandlerSet& handlers) {
  struct Row {
    const char* name;
    const char* pattern;
    const char* handler;
  };
  static constexpr Row kRows[] = {
      {"MigrateAll", "/MigrateAll", "Collector"},
      {"RunPolicyHandler", "/api/v1/jobs", "RunPolicyHandler"},
      {"TierHandler", "/api/v1/tiers", "TierHandler"},
      {"ListVolumeHandler", "/api/v1/volumes", "ListVolumeHandler"},
      {"StopRunHandler", "/api/v1/stopjob", "StopRunHandler"},
      {"RunStatusHandler", "/api/v1/runstatus", "RunStatusHandler"},
      {"FileStatusHandler", "/api/v1/filestatus", "FileStatusHandler"},
      {"FileStatusHandlerSplit", "/api/v1/filestatussplit", "FileStatusHandlerSplit"},
      {"TWVToOSTRAMigrationHandler", "/api/v1/twvtoostramigration", "TWVToOSTRAMigrationHandler"},
      {"UpdateAgentConfig", "/api/v1/updateagentconfig", "UpdateAgentConfig"},
      {"CBVAttributeRemoveHandler", "/api/v1/removecbv", "CBVAttributeRemoveHandler"},
      {"StartScannerRun", "/api/v1/startscanrun", "ScannerStartRunHandler"},
      {"StopScannerRun", "/api/v1/stopscanrun", "ScannerStopRunHandler"},
      {"ScannerStatus", "/api/v1/scannerstatus", "ScannerStatusHandler"},
      {"PingEpoch", "/api/v1/pingepoch", "PingEpochHandler"},
      {"GetHealth", "/api/v1/hubward/gethealth", "GetHealthHandler"},
      {"GetTelemetry", "/api/v1/telemetry/gettelemetry", "GetTelemetryHandler"},
      {"TelemetryOptInfo", "/api/v1/telemetry/telemetryoptinfo", "TelemetryOptInHandler"},
      {"IsAlive", "/api/v1/isalive", "IsAliveHandler"},
      {"GetPendingTasksCount", "/api/v1/getpendingtaskscount", "GetPendingTaskCountHandler"},
      {"GetScannerResourcesCN", "/api/v1/getscannerresourcecn", "GetScannerResourcesCN"},
  };
  rest::Routes routes;
  routes.reserve(std::size(kRows));
  for (const Row& row : kRows) {
    auto it = handlers.find(row.handler);
    if (it == handlers.end() || !it->second) continue;
    routes.push_back({row.name, "POST", row.pattern, rest::Adapt(it->second)});
  }
  return routes;
}

}  // namespace hubward
