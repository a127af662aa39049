#include "registration.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth/auth.hpp"
#include "dashboard/dashboard.hpp"

namespace statusward {

namespace {

// The token state and the place of the access token: one for the process, shared by every pass and
// the refresh task of the latest login.
const auth::TokenPlace& Tokens() {
  static const auth::TokenPlace place(std::make_shared<auth::TokenState>());
  return place;
}

}  // namespace

void RegisterWithDashboard(AgentState& state, const discovery::OstraInfo& ostra, const acfg::HttpDo& client,
                           const std::string& port, const Superseded& superseded) {
  dashboard::Registrar registrar{state.rt(), ostra, state.config(), Tokens(), client};
  registrar.superseded = superseded;
  base::Error err = dashboard::RegisterWithPYRA(port, registrar);
  // A superseded pass leaves the retries to the newer port's pass.
  if (!err || dashboard::IsSuperseded(err)) return;
  boost::asio::co_spawn(state.rt().executor(), dashboard::RetryRegisterWithPYRA(port, registrar),
                        boost::asio::detached);
}

}  // namespace statusward
