// The health agent's process-wide values, owned by Run and handed to the RPC service.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "acfg/acfg.hpp"
#include "port_registrations.hpp"
#include "runtime/runtime.hpp"

namespace statusward {

// The port OSTRA's dashboard knows this server by, and the configuration it came from, change together
// (a pushed configuration may move the port): every change of either goes through Update, under one lock.
class AgentState {
 public:
  // `level_override`: the operator's log level (LOGLEVEL), over the configuration's; empty: none.
  explicit AgentState(runtime::Runtime& rt, std::string level_override = {})
      : rt_(rt), registrations_(rt), config_(std::move(level_override)) {}

  runtime::Runtime& rt() { return rt_; }
  // The registrations that port changes ask for: PortRegistrations::Want under Update's lock.
  PortRegistrations& registrations() { return registrations_; }
  // The configuration and the hosts it names. Read freely; write only inside Update.
  acfg::ConfigState& config() { return config_; }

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
  runtime::Runtime& rt_;
  PortRegistrations registrations_;
  acfg::ConfigState config_;
  mutable std::mutex mu_;
  std::string registeredAgentPort_;
};

}  // namespace statusward
