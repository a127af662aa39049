#include "lifecycle.hpp"

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acfg/acfg.hpp"
#include "acfg/agent_port.hpp"
#include "agent_metrics.hpp"
#include "agentlog/agentlog.hpp"
#include "gofmt/gofmt.hpp"
#include "base/peer_text.hpp"
#include "clog/clog.hpp"
#include "dashboard/dashboard.hpp"
#include "ostraclient/ostraclient.hpp"
#include "registration.hpp"
#include "rpc_service.hpp"
#include "runtime/runtime.hpp"
#include "runtime/service_manager.hpp"
#include "state.hpp"

namespace statusward {
namespace {

// On the program's runtime: its clock times the request and its stop ends it.
acfg::HttpDo OstraClient(runtime::Runtime& rt) {
  return [&rt](const std::string& method, const std::string& url, const acfg::Headers& headers,
               const std::string& body) -> base::Result<acfg::HttpReply> {
    auto reply = ostraclient::agentHTTPClient()->Do(rt, method, url, headers, body);
    if (!reply.ok()) return reply.error();
    // An answer whose body broke off is no answer; the registration pass tells it from no connection.
    if (!reply->body_error.empty()) return dashboard::BodyReadError(std::move(reply->body_error));
    return acfg::HttpReply{reply->status, std::move(reply->body)};
  };
}

// The record's default form, its lock left out: &{[servers] name fdn}.
std::string OstraInfoText(const discovery::OstraInfo& info) {
  std::shared_lock lock(info);
  std::string text = "&{[";
  for (std::size_t i = 0; i < info.ConfigServers.size(); ++i) text += (i ? " " : "") + info.ConfigServers[i];
  return text + "] " + info.ServerName + " " + info.Fdn + "}";
}

}  // namespace

DiscoveryAttempt DirectoryAttempt(runtime::Runtime& rt) {
  return [&rt]() {
    discovery::Grovex source(discovery::Places{.runtime = &rt});
    return discovery::DiscoveryMyOSTRA("", source);
  };
}

std::optional<std::shared_ptr<discovery::OstraInfo>> FindOstra(runtime::Runtime& rt, const DiscoveryAttempt& attempt) {
  std::chrono::seconds wait = kFirstDiscoveryWait;
  for (int failures = 0; failures < 2; ++failures, wait *= 2) {
    (void)runtime::NotifyStatus(base::Sprintf("directory lookup %d of the central server", failures + 1));
    auto found = attempt();
    if (found.ok()) {
      clog::Infof("Ostra info from discovery %v\n", OstraInfoText(**found));
      return *found;
    }
    clog::Errorf("Unable to fetch OSTRA configuration with error %v, going to sleep for %d seconds.", found.error(),
                 static_cast<long long>(wait.count()));
    (void)runtime::NotifyStatus(base::Sprintf("directory lookup %d failed; waiting %d s before %s", failures + 1,
                                              static_cast<long long>(wait.count()),
                                              failures == 0 ? "the next" : "giving up (exit 32)"));
    rt.Sleep(wait);
  }
  clog::Errorf("Unable to fetch OSTRA configuration, Giving up!!! Shutting down....");
  return std::nullopt;
}

void waitForSignal(runtime::Runtime& rt) {
  boost::asio::signal_set signals(rt.executor(), SIGINT, SIGTERM);
  rt.Block(signals.async_wait(boost::asio::use_awaitable));
}

int Run() {
  AgentMetrics metrics([] { const char* v = std::getenv("VORLIN_METRICS"); return v ? v : ""; }());  // outlives the runtime's tasks, which record into it
  runtime::Runtime rt;
  int log_fd = agentlog::Open(rt, {.path = kLogFilePath, .level = "Debug", .cname = "HUBWARD"});
  clog::Infof("Starting statusward");
  // Up from here: the directory, the configuration fetch and the first registration pass may wait
  // far longer than any start timeout; the status line tells the service manager what it waits for.
  (void)runtime::NotifyServiceManager("READY=1");

  if (ostraclient::InitClient(ostraclient::Program::Statusward)) {
    clog::Error("Error while setting the client parameters\n");
    (void)runtime::NotifyStatus("not serving: the client to the central server could not be set up (see the log)");
    agentlog::Close(log_fd);
    return 0;
  }

  AgentState state(rt);
  auto ostra = FindOstra(rt, DirectoryAttempt(rt));
  if (!ostra) return kExitNoOstra;

  // The fetch exits the process itself when it gives up after a week.
  auto config = acfg::AgentCfgInit(state.config(), OstraClient(rt), **ostra, rt);
  // hubward listens on the default port when the record names none: that is the port to register.
  std::string port = config && !config->Asi.AgtPort.empty() ? config->Asi.AgtPort : std::string(acfg::kDefaultAgentPort);
  if (!acfg::IsDecimalTcpPort(port)) {
    // hubward does not serve on such a port either; the first update with a real one registers.
    clog::Errorf("Agent port %q is not a decimal TCP port (1 to 65535); not registering it", base::CapForLog(port));
    port.clear();
  }
  const std::uint64_t ticket = state.Update([&](acfg::ConfigState&, std::string& registered) -> std::uint64_t {
    registered = port;
    return port.empty() ? 0 : state.registrations().Want(port);
  });

  Registrar registrar = [&state, record = *ostra, client = OstraClient(rt)](const std::string& p,
                                                                         const Superseded& superseded) {
    RegisterWithDashboard(state, *record, client, p, superseded);
  };
  (void)runtime::NotifyStatus("registering with the dashboard");
  if (ticket != 0) rt.Block(state.registrations().WaitFor(ticket, registrar));

  metrics.Start(rt);
  boost::asio::co_spawn(rt.executor(), setUpRPCServer(state, ServiceOptions{.registrar = registrar}),
                        boost::asio::detached);

  waitForSignal(rt);
  (void)runtime::NotifyServiceManager("STOPPING=1");
  clog::Infof("Shutting down statusward");
  agentlog::Close(log_fd);
  return 0;
}

}  // namespace statusward
