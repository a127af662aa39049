// The request handlers through which OSTRA drives the local services: each checks and decodes its
// request, relays it over the loopback RPC to the service that does the work, and turns the reply
// into the HTTP answer. They keep no state between requests.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "rest/handler.hpp"
#include "runtime/runtime.hpp"

namespace hubward::handlers {

using boost::asio::awaitable;

// Migration agent ("localhost:65300"): jobs, tiers, volumes, file status, collection, attributes, epochs.
awaitable<void> Collector(const rest::Request& req, rest::Response& res);
awaitable<void> RunPolicyHandler(const rest::Request& req, rest::Response& res);
awaitable<void> TierHandler(const rest::Request& req, rest::Response& res);
awaitable<void> ListVolumeHandler(const rest::Request& req, rest::Response& res);
awaitable<void> StopRunHandler(const rest::Request& req, rest::Response& res);
awaitable<void> RunStatusHandler(const rest::Request& req, rest::Response& res);
awaitable<void> FileStatusHandler(const rest::Request& req, rest::Response& res);
awaitable<void> FileStatusHandlerSplit(const rest::Request& req, rest::Response& res);
awaitable<void> TWVToOSTRAMigrationHandler(const rest::Request& req, rest::Response& res);
awaitable<void> CBVAttributeRemoveHandler(const rest::Request& req, rest::Response& res);
awaitable<void> PingEpochHandler(const rest::Request& req, rest::Response& res);

// Scanner ("localhost:65000"), the cluster resources to scan, and liveness.
awaitable<void> ScannerStartRunHandler(const rest::Request& req, rest::Response& res);
awaitable<void> ScannerStopRunHandler(const rest::Request& req, rest::Response& res);
awaitable<void> ScannerStatusHandler(const rest::Request& req, rest::Response& res);
awaitable<void> GetScannerResourcesCN(runtime::Runtime& rt, const rest::Request& req, rest::Response& res);
awaitable<void> IsAliveHandler(const rest::Request& req, rest::Response& res);

// statusward's health report, the telemetry agent, the recall service's queue lengths.
awaitable<void> GetHealthHandler(const rest::Request& req, rest::Response& res);
awaitable<void> GetTelemetryHandler(const rest::Request& req, rest::Response& res);
awaitable<void> TelemetryOptInHandler(const rest::Request& req, rest::Response& res);
awaitable<void> GetPendingTaskCountHandler(const rest::Request& req, rest::Response& res);

}  // namespace hubward::handlers
