// The request handlers through which OSTRA drives the local services: each checks and decodes its
// request, relays it over the loopback RPC to the service that does the work (through the calls it
// is handed), and turns the reply into the HTTP answer. They keep no state between requests.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "relay/clients.hpp"
#include "rest/handler.hpp"
#include "runtime/runtime.hpp"

namespace hubward::handlers {

using agentrpc::LocalServices;
using boost::asio::awaitable;

// Migration agent ("localhost:65300"): jobs, tiers, volumes, file status, collection, attributes, epochs.
awaitable<void> Collector(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> RunPolicyHandler(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> TierHandler(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> ListVolumeHandler(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> StopRunHandler(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> RunStatusHandler(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> FileStatusHandler(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> FileStatusHandlerSplit(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> TWVToOSTRAMigrationHandler(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> CBVAttributeRemoveHandler(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> PingEpochHandler(LocalServices services, const rest::Request& req, rest::Response& res);

// Scanner ("localhost:65000"), the cluster resources to scan, and liveness.
awaitable<void> ScannerStartRunHandler(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> ScannerStopRunHandler(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> ScannerStatusHandler(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> GetScannerResourcesCN(runtime::Runtime& rt, const rest::Request& req, rest::Response& res);
awaitable<void> IsAliveHandler(LocalServices services, const rest::Request& req, rest::Response& res);

// statusward's health report, the telemetry agent, the recall service's queue lengths.
awaitable<void> GetHealthHandler(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> GetTelemetryHandler(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> TelemetryOptInHandler(LocalServices services, const rest::Request& req, rest::Response& res);
awaitable<void> GetPendingTaskCountHandler(LocalServices services, const rest::Request& req, rest::Response& res);

}  // namespace hubward::handlers
