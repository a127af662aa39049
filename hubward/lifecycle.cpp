#include "lifecycle.hpp"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include <cstdio>
#include <cstdlib>

#include "agent_metrics.hpp"
#include "agent_port.hpp"
#include "agentlog/agentlog.hpp"
#include "gofmt/gofmt.hpp"
#include "base/stdlog.hpp"
#include "bootstrap.hpp"
#include "clog/clog.hpp"
#include "firewall.hpp"
#include "ostraclient/ostraclient.hpp"
#include "runtime/runtime.hpp"
#include "runtime/service_manager.hpp"
#include "state.hpp"
#include "start_http.hpp"

namespace hubward {
namespace {

sem_t signal_queue;
std::atomic<bool> signal_queued{false};

void OnStopSignal(int) {
  if (!signal_queued.exchange(true)) sem_post(&signal_queue);
}

}  // namespace

void waitForSignal() {
  sem_init(&signal_queue, 0, 0);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  while (sem_wait(&signal_queue) != 0 && errno == EINTR) {
  }
  clog::Infof("Received signal, stopping hubward\n");
}

int Run() {
  runtime::Runtime rt;
  int log_fd = agentlog::Open(rt, {.path = kLogFilePath, .level = "Error", .cname = "HUBWARD"});
  // Up from here: the start-up's waits (the directory, the configuration fetch) can take far longer
  // than any start timeout, so the service manager hears of them through the status line instead.
  (void)runtime::NotifyServiceManager("READY=1");

  if (base::Error err = ostraclient::InitClient(ostraclient::Program::Hubward)) {
    clog::Errorf("Error while setting the client parameters, err: %v, Going down...", err);
    (void)runtime::NotifyStatus("not serving: the client to the central server could not be set up (see the log)");
    // Nothing of the stop sequence runs: there is no server yet, and the log stays open to the end.
    std::fflush(nullptr);
    std::_Exit(kClientExitStatus);
  }

  AgentState state(rt, [] { const char* v = std::getenv("VORLIN_METRICS"); return v ? v : ""; }());
  (void)Bootstrap(state);  // false only once the runtime stops, which nothing does before the wait

  // An empty port from OSTRA means the default, for the firewall as for the listener.
  const std::string port = EffectivePort(state.agentPort());
  (void)runtime::NotifyStatus("opening port " + port + " in the firewall");
  OpenAgentPortIfNeeded(rt, port);
  // The port came from OSTRA: a service name or "0" would make the listener pick a port OSTRA does
  // not expect.
  if (!IsDecimalTcpPort(port)) {
    base::StdFatal(base::Sprintf("Agent port %q is not a decimal TCP port (1 to 65535); not serving", port));
  }
  state.metrics().Start(rt);
  rt.blocking().Post([&state] { StartHttp(state); });

  waitForSignal();
  (void)runtime::NotifyServiceManager("STOPPING=1");

  agentlog::Close(log_fd);
  if (auto server = state.agentHTTPServer()) server->Shutdown();
  rt.Stop();
  return 0;
}

}  // namespace hubward
