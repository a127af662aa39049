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
  const rest::Route rows[] = {
      {"MigrateAll", "POST", "/MigrateAll", h::Collector},
      {"RunPolicyHandler", "POST", "/api/v1/jobs", h::RunPolicyHandler},
      {"TierHandler", "POST", "/api/v1/tiers", h::TierHandler},
      {"ListVolumeHandler", "POST", "/api/v1/volumes", h::ListVolumeHandler},
      {"StopRunHandler", "POST", "/api/v1/stopjob", h::StopRunHandler},
      {"RunStatusHandler", "POST", "/api/v1/runstatus", h::RunStatusHandler},
      {"FileStatusHandler", "POST", "/api/v1/filestatus", h::FileStatusHandler},
      {"FileStatusHandlerSplit", "POST", "/api/v1/filestatussplit", h::FileStatusHandlerSplit},
      {"TWVToOSTRAMigrationHandler", "POST", "/api/v1/twvtoostramigration", h::TWVToOSTRAMigrationHandler},
      {"UpdateAgentConfig", "POST", "/api/v1/updateagentconfig", update_config},
      {"CBVAttributeRemoveHandler", "POST", "/api/v1/removecbv", h::CBVAttributeRemoveHandler},
      {"StartScannerRun", "POST", "/api/v1/startscanrun", h::ScannerStartRunHandler},
      {"StopScannerRun", "POST", "/api/v1/stopscanrun", h::ScannerStopRunHandler},
      {"ScannerStatus", "POST", "/api/v1/scannerstatus", h::ScannerStatusHandler},
      {"PingEpoch", "POST", "/api/v1/pingepoch", h::PingEpochHandler},
      {"GetHealth", "POST", "/api/v1/hubward/gethealth", h::GetHealthHandler},
      {"GetTelemetry", "POST", "/api/v1/telemetry/gettelemetry", h::GetTelemetryHandler},
      {"TelemetryOptInfo", "POST", "/api/v1/telemetry/telemetryoptinfo", h::TelemetryOptInHandler},
      {"IsAlive", "POST", "/api/v1/isalive", h::IsAliveHandler},
      {"GetPendingTasksCount", "POST", "/api/v1/getpendingtaskscount", h::GetPendingTaskCountHandler},
      {"GetScannerResourcesCN", "POST", "/api/v1/getscannerresourcecn", resources},
  };
  rest::Routes routes;
  routes.reserve(std::size(rows));
  for (const rest::Route& row : rows) routes.push_back({row.Name, row.Method, row.Pattern, rest::Adapt(row.HandlerFunc)});
  return routes;
}

}  // namespace hubward
