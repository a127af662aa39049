#include "config_update.hpp"

#include <utility>

#include "acfg/acfg.hpp"
#include "agent_port.hpp"
#include "agentrpc/clients.hpp"
#include "base/gofmt.hpp"
#include "clog/clog.hpp"
#include "handlers/reply.hpp"
#include "pyraerr/codes.hpp"

namespace hubward {
namespace {

using agentrpc::AgtOstraInfo;

boost::asio::awaitable<void> FanOut(const ConfigDeps& deps, AgtOstraInfo record) {
  if (deps.fanout) co_await deps.fanout(std::move(record));
  else co_await agentrpc::UpdateAgentConfigRPC(std::move(record));
}

}  // namespace

base::Error CheckAndUpdateTheClients(runtime::Runtime& rt, const AgtOstraInfo& record, const ConfigDeps& deps) {
  base::Result<AgtOstraInfo> stored = readconfigfile(deps.copy_path);
  if (!stored) clog::Debugf("Error while reading the conf file, err: %+v", stored.error());
  else if (SameConfig(*stored, record)) return nullptr;  // the services were told this already

  rt.Block(FanOut(deps, record));
  clog::Debugf("Updating the conf file with latest configurations : %+v", record);
  if (base::Error err = HubwardWriteconfigfile(record, deps.copy_path)) {
    clog::Errorf("Error while writing the conf file, err : %+v", err);
    return err;
  }
  return nullptr;
}

boost::asio::awaitable<void> UpdateAgentConfig(AgentState& state, const rest::Request& req, rest::Response& res,
                                               ConfigDeps deps) {
  AgtOstraInfo record;
  if (handlers::DecodeOr400(req, res, record,
                            {.code = pyraerr::ErrInternalError,
                             .message = "Error in decoding agent configuration information",
                             .cause = true}))
    co_return;
  // The port ends up in a firewall rule and a listen address at the next start: a record that names
  // no usable port is refused whole, before any service hears of it, and the agent keeps serving
  // where it is. (An empty port is accepted: the listener then takes the default.)
  const std::string& port = record.Asi.AgtPort;
  if (!port.empty() && !IsDecimalTcpPort(port)) {
    handlers::SendError(res, 400, pyraerr::ErrInternalError,
                        base::Sprintf("Agent port %q is not a decimal TCP port (1 to 65535)", port));
    co_return;
  }
  clog::Debugf("The updated agent config values are %+v", record);

  co_await FanOut(deps, record);

  // Compare and replace under the state's lock: of two updates carrying the same new port, only the
  // first starts a restart.
  bool restart = state.Update([&](AgentState::Values& v) {
    if (v.agentPort.empty() || v.agentPort == port) return false;
    v.agentPort = port;
    return true;
  });
  if (restart) {
    clog::Debugf("Agent port changed so hubward will be restarted...");
    StartRestartTask(state.rt(), deps.restart);
  }

  // A record without a gateway server leaves the token and dashboard hosts where they were; the
  // update is still taken (the services already have it and a restart may be pending).
  acfg::CompareAndUpdate(state.config(), record);
  state.config().SetCurrentConfig(record);
  (void)HubwardWriteconfigfile(record, deps.copy_path);  // the next update or start-up rewrites it
  res.status = 200;
  res.body.clear();
}

}  // namespace hubward
