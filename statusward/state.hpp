// The health agent's process-wide values, owned by Run and handed to the RPC service.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "acfg/acfg.hpp"
#include "agentmain/agent_core.hpp"
#include "port_registrations.hpp"
#include "runtime/runtime.hpp"

namespace statusward {

// The port OSTRA's dashboard knows this server by, and the configuration it came from, change together
// (a pushed configuration may move the port): every change of either goes through Update, under one lock.
class AgentState : public agentmain::AgentCore {
 public:
  // `level_override`: the operator's log level (LOGLEVEL), over the configuration's; empty: none.
  explicit AgentState(runtime::Runtime& rt, std::string level_override = {})
      : AgentCore(rt, std::move(level_override)), registrations_(rt) {}

  // The registrations that port changes ask for: PortRegistrations::Want under Update's lock.
  PortRegistrations& registrations() { return registrations_; }
  // config(): read freely; write only inside Update.

  std::string registeredAgentPort() const {
    std::lock_guard lock(mu_);
    return registeredAgentPort_;
  }

  // Runs f(config(), registeredAgentPort) under the lock: no other writer of either runs meanwhile.
  template <class F>
  auto Update(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(config_, registeredAgentPort_);
  }

 private:
  PortRegistrations registrations_;
  mutable std::mutex mu_;
  std::string registeredAgentPort_;
};

}  // namespace statusward
