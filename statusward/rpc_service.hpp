// The health agent's loopback RPC service: "Handler.GetHealthHandler" (the health query) and
// "Handler.UpdateAgentConfig" (the configuration hubward fans out), on port 65301.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agentrpc/agent_config.hpp"
#include "health/get_health.hpp"
#include "rpc/service.hpp"
#include "state.hpp"

namespace statusward {

inline constexpr const char* kRpcPort = "65301";

// Loopback only: the service has no authentication, and its one client, hubward, is local.
inline const std::vector<std::string> kRpcAddresses = {"127.0.0.1:65301", "[::1]:65301"};

struct ServiceOptions {
  health::ProbeSettings probes;
  Registrar registrar;  // runs the registration on a port change; empty: none
};

// Applies a pushed configuration: compares and applies it, makes it current, and when it moves the
// agent port (none means the default, 8000) returns only once a registration pass for that port, or
// for a newer one pushed meanwhile, has ended. A port text that is no TCP port refuses the record
// whole (logged). Never fails.
boost::asio::awaitable<void> UpdateAgentConfig(AgentState& state, agentrpc::AgtOstraInfo record,
                                               const Registrar& registrar);

// The service record "Handler" with its two methods. Both answer every failure inside RPCResp.
rpc::Service HandlerService(AgentState& state, ServiceOptions options);

// Registers Handler and serves it on `addresses` until the program ends. Failures are logged and
// leave the program running without the service (or with it on the addresses that did open).
boost::asio::awaitable<void> setUpRPCServer(AgentState& state, ServiceOptions options,
                                            std::vector<std::string> addresses = kRpcAddresses);

}  // namespace statusward
