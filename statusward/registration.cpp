#include "registration.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth/auth.hpp"
#include "dashboard/dashboard.hpp"

namespace statusward {

void RegisterWithDashboard(AgentState& state, const DashboardShared& shared, const discovery::OstraInfo& ostra,
                           const acfg::HttpDo& client, const std::string& port, const Superseded& superseded) {
  dashboard::Registrar registrar{state.rt(), ostra,
                                 [&config = state.config()] { return acfg::FirstGatewayServer(config.CurrentConfig()); },
                                 shared.token, client};
  registrar.superseded = superseded;
  registrar.token_scheme = shared.token_scheme;
  registrar.turn = shared.turn;
  registrar.dns_name = [name = shared.dns_name] { return name; };
  base::Error err = dashboard::RegisterWithPYRA(port, registrar);
  // A superseded pass leaves the retries to the newer port's pass.
  if (!err || dashboard::IsSuperseded(err)) return;
  boost::asio::co_spawn(state.rt().executor(), dashboard::RetryRegisterWithPYRA(port, registrar),
                        boost::asio::detached);
}

}  // namespace statusward
