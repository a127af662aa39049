#include "config_update.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "acfg/acfg.hpp"
#include "agent_port.hpp"
#include "agentrpc/agent_config_log.hpp"
#include "relay/clients.hpp"
#include "gofmt/gofmt.hpp"
#include "json/json.hpp"
#include "clog/clog.hpp"
#include "handlers/reply.hpp"
#include "pyraerr/codes.hpp"
#include "restart.hpp"

namespace hubward {
namespace {

using agentrpc::AgtOstraInfo;

boost::asio::awaitable<void> FanOut(const ConfigDeps& deps, AgtOstraInfo record, agentrpc::LocalServices services) {
  if (deps.fanout) co_return co_await deps.fanout(std::move(record));
  co_await services.UpdateAgentConfigRPC(std::move(record), deps.handoff_bound);
}

// One accepted update, start to end, on the update queue's task: it owns its record and deps.
boost::asio::awaitable<void> ApplyUpdate(AgentState& state, AgtOstraInfo record, ConfigDeps deps) {
  const agentrpc::LocalServices services(state.replies(), state.metrics().call_observer(), &state.hosts());
  co_await FanOut(deps, record, services);

  // The port in use moves under the state's lock; an empty port is the default on both sides, so ""
  // then "8000" moves nothing while "" then "9444" does. A restart already pending takes the newer
  // port as it is (the new process asks OSTRA for its port): one restart, however many changes.
  const std::string& port = record.Asi.AgtPort;
  bool restart = state.Update([&](AgentState::Values& v) {
    if (EffectivePort(v.agentPort) == EffectivePort(port)) return false;
    v.agentPort = port;
    if (v.restartPending) return false;
    v.restartPending = true;
    return true;
  });
  if (restart) {
    clog::Debugf("Agent port changed so hubward will be restarted...");
    (void)state.rt().service_manager().Status("port changed to " + EffectivePort(port) +
                                              "; restarting through the service manager in 10 s");
    // A restart that failed leaves the agent on its old port: a later change may try again.
    StartRestartTask(state.rt(), [&state] {
      state.Update([](AgentState::Values& v) { v.restartPending = false; });
    });
  }

  // A record without a gateway server leaves the token and dashboard hosts where they were; the
  // update is still taken (the services already have it and a restart may be pending).
  acfg::CompareAndUpdate(state.config(), record);
  state.config().SetCurrentConfig(record);
  // Synced to disk: off the loop. A failure is not reported; the next update or start-up rewrites it.
  co_await state.rt().Offload([&record, &deps] { (void)HubwardWriteconfigfile(record, deps.copy_path); });
}

// Built outside the handler's coroutine: GCC 12 mis-copies a coroutine's local captured by value in
// a lambda made inside the coroutine body.
UpdateQueue::Job UpdateJob(AgentState& state, AgtOstraInfo record, ConfigDeps deps) {
  return [&state, record = std::move(record), deps = std::move(deps)] { return ApplyUpdate(state, record, deps); };
}

}  // namespace

base::Error CheckAndUpdateTheClients(AgentState& state, const AgtOstraInfo& record, const ConfigDeps& deps) {
  base::Result<AgtOstraInfo> stored = readconfigfile(deps.copy_path);
  if (!stored) clog::Debugf("Error while reading the conf file, err: %+v", stored.error());
  else if (SameConfig(*stored, record)) return nullptr;  // the services were told this already

  // Before the metrics start: no observer.
  state.rt().Block(FanOut(deps, record, agentrpc::LocalServices(state.replies(), nullptr, &state.hosts())));
  clog::Debugf("Updating the conf file with latest configurations : %+v", agentrpc::ForLog(record));
  if (base::Error err = HubwardWriteconfigfile(record, deps.copy_path)) {
    clog::Errorf("Error while writing the conf file, err : %+v", err);
    return err;
  }
  return nullptr;
}

boost::asio::awaitable<void> UpdateAgentConfig(AgentState& state, const rest::Request& req, rest::Response& res,
                                               ConfigDeps deps) {
  // A body this large cannot be a record worth keeping, even with generous spacing: refused before it
  // is decoded into a second copy of itself.
  if (req.body.size() > kMaxUpdateBodyBytes) {
    handlers::SendError(res, 413, pyraerr::ErrInternalError,
                        base::Sprintf("Agent configuration body of %d bytes is over the limit of %d bytes",
                                      req.body.size(), kMaxUpdateBodyBytes));
    co_return;
  }
  AgtOstraInfo record;
  if (handlers::DecodeOr400(req, res, record,
                            {.code = pyraerr::ErrInternalError,
                             .message = "Error in decoding agent configuration information",
                             .cause = true}))
    co_return;
  // The port ends up in a firewall rule and a listen address at the next start: a record that names
  // no usable port is refused whole, before any service hears of it, and the agent keeps serving
  // where it is. (An empty port is accepted: it means the default.)
  const std::string& port = record.Asi.AgtPort;
  if (!port.empty() && !IsDecimalTcpPort(port)) {
    handlers::SendError(res, 400, pyraerr::ErrInternalError,
                        base::Sprintf("Agent port %q is not a decimal TCP port (1 to 65535)", base::CapForLog(port)));
    co_return;
  }
  // Kept whole in the copy and sent to three services: a record far larger than any real one is
  // refused before anyone hears of it.
  if (base::Result<std::string> json = base::JsonMarshal(record); json && json->size() > kMaxCopyBytes) {
    handlers::SendError(res, 413, pyraerr::ErrInternalError,
                        base::Sprintf("Agent configuration of %d bytes is over the limit of %d bytes", json->size(),
                                      kMaxCopyBytes));
    co_return;
  }
  clog::Debugf("The updated agent config values are %+v", agentrpc::ForLog(record));

  // From here the update belongs to the queue: in order behind earlier ones, and to its end even if
  // this request is cancelled meanwhile (then only the answer is lost).
  co_await state.updates().Run(UpdateJob(state, std::move(record), std::move(deps)));
  res.status = 200;
  res.body.clear();
}

}  // namespace hubward
