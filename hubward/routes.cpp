/*
 * Ties each POST path to the code that answers it. The handlers have different signatures, so each
 * is first wrapped in a lambda that takes just a request and a response: most wrappers carry a
 * copy of the local services, while the cluster listing is given the runtime and the configuration
 * update the agent state. A loop then turns the rows into routes. No handler runs while the table
 * is built.
 */
#include "routes.hpp"

#include "config_update.hpp"
#include "handlers/handlers.hpp"

namespace hubward {

rest::Routes routesInit(AgentState& state) {
  namespace h = handlers;
  // The lambda below captures the runtime this reference names, so it stays valid after the
  // function returns.
  runtime::Runtime& rt = state.rt();
  // The cluster listing blocks on the admin files: it runs on the runtime's blocking executor.
  rest::Handler resources = [&rt](const rest::Request& req, rest::Response& res) {
    return h::GetScannerResourcesCN(rt, req, res);
  };
  rest::Handler update_config = [&state](const rest::Request& req, rest::Response& res) {
    return UpdateAgentConfig(state, req, res);
  };
  // The calls to the local services, within the agent's reply budget, told to its metrics (if on).
  const agentrpc::LocalServices services(state.replies(), state.metrics().call_observer(), &state.hosts());
  // `auto*` accepts plain functions only, each callable with the services, a request and a
  // response. `services` is copied into relay and again into every wrapper, because the local is
  // gone once the table is returned.
  auto relay = [services](auto* handler) -> rest::Handler {
    return [services, handler](const rest::Request& req, rest::Response& res) { return handler(services, req, res); };
  };
  // Rows are filled by position, and name and path share a type: swapping them would still compile
  // and register the route under the wrong path.
  struct Row {
    const char* name;
    const char* path;
    rest::Handler handler;
  };
  // Every route takes POST alone; the router answers any other method (405) before a handler runs.
  constexpr const char* kMethod = "POST";
  const Row rows[] = {
      {"MigrateAll", "/MigrateAll", relay(h::Collector)},
      {"RunPolicyHandler", "/api/v1/jobs", relay(h::RunPolicyHandler)},
      {"TierHandler", "/api/v1/tiers", relay(h::TierHandler)},
      {"ListVolumeHandler", "/api/v1/volumes", relay(h::ListVolumeHandler)},
      {"StopRunHandler", "/api/v1/stopjob", relay(h::StopRunHandler)},
      {"RunStatusHandler", "/api/v1/runstatus", relay(h::RunStatusHandler)},
      {"FileStatusHandler", "/api/v1/filestatus", relay(h::FileStatusHandler)},
      {"FileStatusHandlerSplit", "/api/v1/filestatussplit", relay(h::FileStatusHandlerSplit)},
      {"TWVToOSTRAMigrationHandler", "/api/v1/twvtoostramigration", relay(h::TWVToOSTRAMigrationHandler)},
      {"UpdateAgentConfig", "/api/v1/updateagentconfig", update_config},
      {"CBVAttributeRemoveHandler", "/api/v1/removecbv", relay(h::CBVAttributeRemoveHandler)},
      {"StartScannerRun", "/api/v1/startscanrun", relay(h::ScannerStartRunHandler)},
      {"StopScannerRun", "/api/v1/stopscanrun", relay(h::ScannerStopRunHandler)},
      {"ScannerStatus", "/api/v1/scannerstatus", relay(h::ScannerStatusHandler)},
      {"PingEpoch", "/api/v1/pingepoch", relay(h::PingEpochHandler)},
      {"GetHealth", "/api/v1/hubward/gethealth", relay(h::GetHealthHandler)},
      {"GetTelemetry", "/api/v1/telemetry/gettelemetry", relay(h::GetTelemetryHandler)},
      {"TelemetryOptInfo", "/api/v1/telemetry/telemetryoptinfo", relay(h::TelemetryOptInHandler)},
      {"IsAlive", "/api/v1/isalive", relay(h::IsAliveHandler)},
      {"GetPendingTasksCount", "/api/v1/getpendingtaskscount", relay(h::GetPendingTaskCountHandler)},
      {"GetScannerResourcesCN", "/api/v1/getscannerresourcecn", resources},
  };
  rest::Routes routes;
  routes.reserve(std::size(rows));
  // Row order becomes route order. The method goes in between name and path here, unlike in Row.
  for (const Row& row : rows) routes.push_back({row.name, kMethod, row.path, rest::Adapt(row.handler)});
  return routes;
}

}  // namespace hubward
