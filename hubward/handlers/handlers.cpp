/*
 * Binds the handler names used by the route table to the functions that serve them. The map is
 * built once, on the first call, and lives until the program ends, so the returned reference stays
 * valid and callers copy entries out of it. A handler left out of this table has no entry to
 * mount, and a misspelt key has the same effect.
 */
#include "handlers/handlers.hpp"

namespace hubward::handlers {

const std::map<std::string, rest::Handler>& RelayHandlers() {
  static const std::map<std::string, rest::Handler> handlers{
      {"Collector", Collector},
      {"RunPolicyHandler", RunPolicyHandler},
      {"TierHandler", TierHandler},
      {"ListVolumeHandler", ListVolumeHandler},
      {"StopRunHandler", StopRunHandler},
      {"RunStatusHandler", RunStatusHandler},
      {"FileStatusHandler", FileStatusHandler},
      {"FileStatusHandlerSplit", FileStatusHandlerSplit},
      {"TWVToOSTRAMigrationHandler", TWVToOSTRAMigrationHandler},
      {"CBVAttributeRemoveHandler", CBVAttributeRemoveHandler},
      {"PingEpochHandler", PingEpochHandler},
      {"ScannerStartRunHandler", ScannerStartRunHandler},
      {"ScannerStopRunHandler", ScannerStopRunHandler},
      {"ScannerStatusHandler", ScannerStatusHandler},
      {"GetScannerResourcesCN", GetScannerResourcesCN},
      {"IsAliveHandler", IsAliveHandler},
      {"GetHealthHandler", GetHealthHandler},
      {"GetTelemetryHandler", GetTelemetryHandler},
      {"TelemetryOptInHandler", TelemetryOptInHandler},
      {"GetPendingTaskCountHandler", GetPendingTaskCountHandler},
  };
  return handlers;
}

}  // namespace hubward::handlers
