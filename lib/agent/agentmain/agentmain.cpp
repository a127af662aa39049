#include "agentmain/agentmain.hpp"

#include "clog/clog.hpp"
#include "runtime/exit.hpp"
#include "runtime/signals.hpp"

namespace agentmain {

void Run(AgentCore& agent, const Settings& settings, const Program& program, const Steps& steps) {
  runtime::Runtime& rt = agent.rt();
  agentlog::Log log = agentlog::Open(rt, {.path = program.log_path, .level = program.log_level, .zk_uri = settings.zk_uri});
  if (!program.start_line.empty()) clog::Infof("%s", program.start_line);
  // Up from here: the start-up's waits (the directory, the configuration fetch, a first registration)
  // can take far longer than any start timeout; the status line tells the service manager what the
  // program waits for instead.
  (void)rt.service_manager().Notify("READY=1");

  if (base::Error err = ostraclient::InitClient(program.client, agent.outbound())) {
    const int status = steps.client_failed(err);
    (void)rt.service_manager().Status("not serving: the client to the central server could not be set up (see the log)");
    runtime::Exit(status);
  }
  if (steps.start) {
    if (std::optional<int> status = steps.start()) runtime::Exit(*status);
  }
  if (steps.metrics) steps.metrics();
  if (steps.serve) steps.serve();

  // Caught from here only: a signal during the start-up still ends the process by its default action.
  runtime::StopSignals signals(rt.executor());
  (void)rt.Block(signals.Wait());
  clog::Infof("%s", program.stop_line);
  (void)rt.service_manager().Notify("STOPPING=1");

  agentlog::Close(log);
  if (steps.stop) steps.stop();
  rt.Stop();
  runtime::Exit(0);
}

}  // namespace agentmain
