// Where the health agent registers with OSTRA's dashboard: at start-up, and again when a pushed
// configuration moves the agent port.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "acfg/acfg.hpp"
#include "auth/auth.hpp"
#include "discovery/discovery.hpp"
#include "runtime/turn.hpp"
#include "state.hpp"

namespace statusward {

// What every registration pass of the agent shares, made once by the start-up and kept for the
// agent's life: the token place of the latest login, the turn that runs one pass at a time, and the
// token requests' scheme (auth::ConnInfo::Scheme), and the server certificate's name.
struct DashboardShared {
  std::shared_ptr<runtime::Turn> turn;  // on the agent's runtime
  auth::TokenPlace token{std::make_shared<auth::TokenState>()};
  std::string token_scheme = "https://";
  std::string dns_name;
};

// One registration pass with `port` (this server's distinguished name from `ostra`, OSTRA reached
// through `client`), in the shared turn, starting the retry task when it fails; both stop once
// `superseded` says so. A pass can take minutes.
boost::asio::awaitable<void> RegisterWithDashboard(AgentState& state, std::shared_ptr<const DashboardShared> shared,
                                                   std::shared_ptr<const discovery::OstraInfo> ostra,
                                                   acfg::HttpDo client, std::string port, Superseded superseded);

}  // namespace statusward
