#include "registration.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth/auth.hpp"
#include "dashboard/dashboard.hpp"

namespace statusward {

boost::asio::awaitable<void> RegisterWithDashboard(AgentState& state, std::shared_ptr<const DashboardShared> shared,
                                                   std::shared_ptr<const discovery::OstraInfo> ostra,
                                                   acfg::HttpDo client, std::string port, Superseded superseded) {
  // The record outlives every pass and retry task: the program keeps it for its whole life.
  dashboard::Registrar registrar{state.rt(), *ostra,
                                 [&config = state.config()] { return acfg::FirstGatewayServer(config.CurrentConfig()); },
                                 shared->token, std::move(client)};
  registrar.superseded = std::move(superseded);
  registrar.token_scheme = shared->token_scheme;
  registrar.turn = shared->turn;
  registrar.dns_name = [name = shared->dns_name] { return name; };
  base::Error err = co_await dashboard::RegisterInTurn(port, registrar);
  // A superseded pass leaves the retries to the newer port's pass.
  if (!err || dashboard::IsSuperseded(err)) co_return;
  boost::asio::co_spawn(state.rt().executor(), dashboard::RetryRegisterWithPYRA(port, registrar),
                        boost::asio::detached);
}

}  // namespace statusward
