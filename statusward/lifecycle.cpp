/*
 * Builds the objects that live as long as the process and hands agentmain::Run a set of steps that
 * work on them. The start step finds OSTRA, fetches the configuration, settles which port to
 * register and waits for that registration; the serve step launches the RPC server. The two are
 * tied by `registrar`, which start fills and serve reads, so start must have succeeded before
 * serve runs. The steps capture these locals by reference, which holds because they are used
 * within the call to agentmain::Run.
 */
#include "lifecycle.hpp"

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "acfg/acfg.hpp"
#include "acfg/agent_port.hpp"
#include "agent_metrics.hpp"
#include "agentmain/agentmain.hpp"
#include "gofmt/gofmt.hpp"
#include "base/peer_text.hpp"
#include "clog/clog.hpp"
#include "dashboard/dashboard.hpp"
#include "ostraclient/ostraclient.hpp"
#include "registration.hpp"
#include "rpc_service.hpp"
#include "runtime/runtime.hpp"
#include "state.hpp"

namespace statusward {
namespace {

// The record's default form, its lock left out: &{[servers] name fdn}.
std::string OstraInfoText(const discovery::OstraInfo& info) {
  // Held until the text is complete, so the servers, name and fdn come from one state of the
  // record.
  std::shared_lock lock(info);
  std::string text = "&{[";
  for (std::size_t i = 0; i < info.ConfigServers.size(); ++i) text += (i ? " " : "") + info.ConfigServers[i];
  return text + "] " + info.ServerName + " " + info.Fdn + "}";
}

}  // namespace

std::shared_ptr<discovery::OstraInfo> FindOstra(runtime::Runtime& rt, const agentmain::DiscoveryAttempt& attempt) {
  std::shared_ptr<discovery::OstraInfo> found = agentmain::FindOstra(rt, attempt, "giving up (exit 32)");
  if (found) {
    clog::Infof("Ostra info from discovery %v\n", OstraInfoText(*found));
  } else {
    clog::Errorf("Unable to fetch OSTRA configuration, Giving up!!! Shutting down....");
  }
  return found;
}

void Run(const agentmain::Settings& settings) {
  AgentMetrics metrics(settings.metrics);  // outlives the runtime's tasks, which record into it
  runtime::Runtime rt(agentmain::RuntimeOptions(settings));
  AgentState state(rt, settings.log_level);
  std::optional<Registrar> registrar;  // made by the start-up, used by the RPC service for the whole life
  const agentmain::Program program{.log_path = kLogFilePath,
                                   .log_level = "Debug",
                                   .client = ostraclient::Program::Statusward,
                                   .start_line = "Starting statusward",
                                   .stop_line = "Shutting down statusward"};
  agentmain::Steps steps;
  steps.client_failed = [](const base::Error&) {
    clog::Error("Error while setting the client parameters\n");
    return 0;
  };
  // A returned number is the exit status to end with; nullopt lets the start-up go on.
  steps.start = [&rt, &state, &registrar, &settings]() -> std::optional<int> {
    std::shared_ptr<discovery::OstraInfo> ostra = FindOstra(rt, agentmain::DirectoryAttempt(rt));
    if (!ostra) return kExitNoOstra;

    // The fetch exits the process itself when it gives up after a week.
    auto config = acfg::AgentCfgInit(state.config(), ostraclient::BlockingDo(state.outbound().client, rt),
                                     discovery::SchemeFor(settings.ostra_nohttps.c_str()), *ostra, rt);
    // hubward listens on the default port when the record names none: that is the port to register.
    std::string port =
        config && !config->Asi.AgtPort.empty() ? config->Asi.AgtPort : std::string(acfg::kDefaultAgentPort);
    // A port such as "70000" is cleared here, which makes the ticket below 0 and skips the first
    // registration, while the start-up itself continues.
    if (!acfg::IsDecimalTcpPort(port)) {
      // hubward does not serve on such a port either; the first update with a real one registers.
      clog::Errorf("Agent port %q is not a decimal TCP port (1 to 65535); not registering it", base::CapForLog(port));
      port.clear();
    }
    // The port is recorded and its ticket drawn inside one Update call, so both speak of the same
    // port. Want returns its counter plus one, which leaves 0 free to mean that there is nothing
    // to register.
    const std::uint64_t ticket = state.Update([&](acfg::ConfigState&, std::string& registered) -> std::uint64_t {
      registered = port;
      return port.empty() ? 0 : state.registrations().Want(port);
    });

    // One instance serves every later call of the registrar, so registrations made for different
    // ports share the same turn, token scheme and DNS name.
    auto shared = std::make_shared<const DashboardShared>(
        DashboardShared{.turn = std::make_shared<runtime::Turn>(rt),
                        .token_scheme = std::string(discovery::SchemeFor(settings.ostra_nohttps.c_str())),
                        .dns_name = state.outbound().dns_name});
    // The shared data, the OSTRA record and the client are captured by value because the registrar
    // is called again long after this step has returned; only `state` is held by reference. Port
    // and superseded check come in fresh with each call.
    registrar = [&state, shared, record = ostra, client = ostraclient::BlockingDo(state.outbound().client, rt)](
                    std::string p, Superseded superseded) {
      return RegisterWithDashboard(state, shared, record, client, std::move(p), std::move(superseded));
    };
    (void)rt.service_manager().Status("registering with the dashboard");
    // Blocks the start-up until this ticket is done, which a pass for a newer ticket also
    // achieves.
    if (ticket != 0) rt.Block(state.registrations().WaitFor(ticket, *registrar));
    return std::nullopt;
  };
  steps.metrics = [&rt, &metrics] { metrics.Start(rt); };
  steps.serve = [&rt, &state, &registrar, &metrics] {
    // Dereferencing is valid only once start has filled the optional. The service gets its own
    // copy of the registrar, but the observer is a plain pointer obtained from `metrics`.
    ServiceOptions options{.probes = {.observer = metrics.probe_observer()}, .registrar = *registrar};
    boost::asio::co_spawn(rt.executor(), setUpRPCServer(state, std::move(options)), boost::asio::detached);
  };
  agentmain::Run(state, settings, program, steps);
}

}  // namespace statusward
