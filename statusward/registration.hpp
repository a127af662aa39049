// Where the health agent registers with OSTRA's dashboard: at start-up, and again when a pushed
// configuration moves the agent port.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "acfg/acfg.hpp"
#include "auth/auth.hpp"
#include "discovery/discovery.hpp"
#include "state.hpp"

namespace statusward {

// What every registration pass of the agent shares, made once by the start-up and kept for the
// agent's life: the token place of the latest login, the turn that runs one pass at a time, and the
// token requests' scheme (auth::ConnInfo::Scheme), and the server certificate's name.
struct DashboardShared {
  auth::TokenPlace token{std::make_shared<auth::TokenState>()};
  std::shared_ptr<std::mutex> turn = std::make_shared<std::mutex>();
  std::string token_scheme = "https://";
  std::string dns_name;
};

// One registration pass with `port` (this server's distinguished name from `ostra`, OSTRA reached
// through `client`), starting the retry task when it fails; both stop once `superseded` says so.
// Blocking: a pass can take minutes. `ostra` lives as long as the process.
void RegisterWithDashboard(AgentState& state, const DashboardShared& shared, const discovery::OstraInfo& ostra,
                           const acfg::HttpDo& client, const std::string& port, const Superseded& superseded);

}  // namespace statusward
