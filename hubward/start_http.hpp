// The serving task: builds the trusted-issuer pool, the suite list and the server, publishes it in
// the agent's state and serves on ":" + the state's port until the stop sequence shuts it down.
#pragma once

#include <string>

#include "state.hpp"

namespace hubward {

inline constexpr const char* kCertDir = "/etc/opt/vorlin/certs/";
inline constexpr const char* kServerCertFile = "/etc/ssl/servercerts/servercert.pem";
inline constexpr const char* kServerKeyFile = "/etc/ssl/servercerts/serverkey.pem";

// Returns when the certificate directory cannot be read (logged; no server) or after a shutdown.
// Any other end of serving is fatal: the error on standard error and exit status 1.
void StartHttp(AgentState& state);

}  // namespace hubward
