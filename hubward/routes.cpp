#include "routes.hpp"

#include "config_update.hpp"
#include "handlers/handlers.hpp"

namespace hubward {

rest::Routes routesInit(AgentState& state) {
  namespace h = handlers;
  runtime::Runtime& rt = state.rt();
  // The cluster listing blocks on the admin files: it runs on the runtime's blocking executor.
  rest::Handler resources = [&rt](const rest::Request& req, rest::Response& res) {
    return h::GetScannerResourcesCN(rt, req, res);
  };
  rest::Handler update_config = [&state](const rest::Request& req, rest::Response& res) {
    return UpdateAgentConfig(state, req, res);
  };
  struct Row {
    const char* name;
    const char* path;
    rest::Handler handler;
  };
  // Every route takes POST alone; the router answers any other method (405) before a handler runs.
  constexpr const char* kMethod = "POST";
  const Row rows[] = {
      {"MigrateAll", "/MigrateAll", h::Collector},
      {"RunPolicyHandler", "/api/v1/jobs", h::RunPolicyHandler},
      {"TierHandler", "/api/v1/tiers", h::TierHandler},
      {"ListVolumeHandler", "/api/v1/volumes", h::ListVolumeHandler},
      {"StopRunHandler", "/api/v1/stopjob", h::StopRunHandler},
      {"RunStatusHandler", "/api/v1/runstatus", h::RunStatusHandler},
      {"FileStatusHandler", "/api/v1/filestatus", h::FileStatusHandler},
      {"FileStatusHandlerSplit", "/api/v1/filestatussplit", h::FileStatusHandlerSplit},
      {"TWVToOSTRAMigrationHandler", "/api/v1/twvtoostramigration", h::TWVToOSTRAMigrationHandler},
      {"UpdateAgentConfig", "/api/v1/updateagentconfig", update_config},
      {"CBVAttributeRemoveHandler", "/api/v1/removecbv", h::CBVAttributeRemoveHandler},
      {"StartScannerRun", "/api/v1/startscanrun", h::ScannerStartRunHandler},
      {"StopScannerRun", "/api/v1/stopscanrun", h::ScannerStopRunHandler},
      {"ScannerStatus", "/api/v1/scannerstatus", h::ScannerStatusHandler},
      {"PingEpoch", "/api/v1/pingepoch", h::PingEpochHandler},
      {"GetHealth", "/api/v1/hubward/gethealth", h::GetHealthHandler},
      {"GetTelemetry", "/api/v1/telemetry/gettelemetry", h::GetTelemetryHandler},
      {"TelemetryOptInfo", "/api/v1/telemetry/telemetryoptinfo", h::TelemetryOptInHandler},
      {"IsAlive", "/api/v1/isalive", h::IsAliveHandler},
      {"GetPendingTasksCount", "/api/v1/getpendingtaskscount", h::GetPendingTaskCountHandler},
      {"GetScannerResourcesCN", "/api/v1/getscannerresourcecn", resources},
  };
  rest::Routes routes;
  routes.reserve(std::size(rows));
  for (const Row& row : rows) routes.push_back({row.name, kMethod, row.path, rest::Adapt(row.handler)});
  return routes;
}

}  // namespace hubward
