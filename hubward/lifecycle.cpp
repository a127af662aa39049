#include "lifecycle.hpp"

#include <optional>
#include <string>

#include "agent_metrics.hpp"
#include "agent_port.hpp"
#include "agentmain/agentmain.hpp"
#include "base/stdlog.hpp"
#include "bootstrap.hpp"
#include "clog/clog.hpp"
#include "discovery/discovery.hpp"
#include "firewall.hpp"
#include "gofmt/gofmt.hpp"
#include "runtime/runtime.hpp"
#include "start_http.hpp"
#include "state.hpp"

namespace hubward {

void Run(const agentmain::Settings& settings) {
  runtime::Runtime rt(agentmain::RuntimeOptions(settings));
  AgentState state(rt, settings.log_level, settings.metrics);
  const agentmain::Program program{.log_path = kLogFilePath,
                                   .log_level = "Error",
                                   .client = ostraclient::Program::Hubward,
                                   .stop_line = "Received signal, stopping hubward\n"};
  agentmain::Steps steps;
  steps.client_failed = [](const base::Error& err) {
    clog::Errorf("Error while setting the client parameters, err: %v, Going down...", err);
    return kClientExitStatus;
  };
  steps.start = [&state, &settings]() -> std::optional<int> {
    // False only once the runtime stops, which nothing does before the wait.
    (void)Bootstrap(state, discovery::SchemeFor(settings.ostra_nohttps.c_str()));
    // An empty port from OSTRA means the default, for the firewall as for the listener.
    const std::string port = EffectivePort(state.agentPort());
    (void)state.rt().service_manager().Status("opening port " + port + " in the firewall");
    OpenAgentPortIfNeeded(state.rt(), port);
    // The port came from OSTRA: a service name or "0" would make the listener pick a port OSTRA does
    // not expect.
    if (!IsDecimalTcpPort(port)) {
      base::StdFatal(base::Sprintf("Agent port %q is not a decimal TCP port (1 to 65535); not serving", port));
    }
    return std::nullopt;
  };
  steps.metrics = [&state] { state.metrics().Start(state.rt()); };
  steps.serve = [&state] { StartHttp(state); };
  steps.stop = [&state] {
    if (auto server = state.agentHTTPServer()) server->Shutdown();
  };
  agentmain::Run(state, settings, program, steps);
}

}  // namespace hubward
