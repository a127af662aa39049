/*
 * Settles the agent's configuration at start-up in one pass: find OSTRA, fetch the record, pass it
 * to the local services and store the agent port in the state. If OSTRA is not found, a record
 * holding just the default port takes the same path. Functions set in BootstrapDeps replace the
 * discovery and the fetch.
 */
#include "bootstrap.hpp"

#include <utility>

#include "acfg/acfg.hpp"
#include "clog/clog.hpp"
#include "ostraclient/ostraclient.hpp"

namespace hubward {
namespace {

std::optional<agentrpc::AgtOstraInfo> Fetch(AgentState& state, std::string_view scheme, const BootstrapDeps& deps,
                                            const discovery::OstraInfo& ostra) {
  // A replacement fetch gets only the OSTRA info; the scheme is not passed on.
  if (deps.fetch) return deps.fetch(ostra);
  return acfg::AgentCfgInit(state.config(), ostraclient::BlockingDo(state.outbound().client, state.rt()), scheme,
                            ostra, state.rt());
}

void SetAgentPort(AgentState& state, const std::string& port) {
  state.Update([&](AgentState::Values& v) { v.agentPort = port; });
}

}  // namespace

agentrpc::AgtOstraInfo FallbackRecord() {
  agentrpc::AgtOstraInfo record;
  record.Asi.AgtPort = kDefaultAgentPort;
  return record;
}

bool Bootstrap(AgentState& state, std::string_view scheme, const BootstrapDeps& deps) {
  std::shared_ptr<discovery::OstraInfo> ostra = agentmain::FindOstra(
      state.rt(), deps.discover ? deps.discover : agentmain::DirectoryAttempt(state.rt()), "taking port 8000");
  if (!ostra) {
    // A null result can also mean that the wait was cut short by shutdown, and then no fallback
    // may be applied.
    if (state.rt().stopping()) return false;
    clog::Infof("Unable to fetch OSTRA configuration, Continuing with default port");
    SetAgentPort(state, std::string(kDefaultAgentPort));
    (void)CheckAndUpdateTheClients(state, FallbackRecord(), deps.config);
    return true;
  }

  std::optional<agentrpc::AgtOstraInfo> record = Fetch(state, scheme, deps, *ostra);
  if (!record) return false;
  (void)CheckAndUpdateTheClients(state, *record, deps.config);
  SetAgentPort(state, record->Asi.AgtPort);  // as received: an empty port stays empty here
  return true;
}

}  // namespace hubward
