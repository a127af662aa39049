// The serve step: builds the server and publishes it in the agent's state, then serves on the loop on
// ":" + the state's port until the stop sequence shuts it down, after reading the trusted-issuer pool
// and the suite list on the blocking executor.
#pragma once

#include <string>

#include "state.hpp"

namespace hubward {

inline constexpr const char* kCertDir = "/etc/opt/vorlin/certs/";
inline constexpr const char* kServerCertFile = "/etc/ssl/servercerts/servercert.pem";
inline constexpr const char* kServerKeyFile = "/etc/ssl/servercerts/serverkey.pem";

// Returns once the serve is spawned. The serve ends without serving when the certificate directory
// cannot be read (logged), and with the shutdown; any other end is fatal: the error on standard error
// and exit status 1.
void StartHttp(AgentState& state);

}  // namespace hubward
