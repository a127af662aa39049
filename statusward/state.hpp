// The health agent's process-wide values, owned by Run and handed to the RPC service.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "acfg/acfg.hpp"
#include "runtime/runtime.hpp"

namespace statusward {

// The port OSTRA's dashboard knows this server by, and the configuration it came from, change together
// (a pushed configuration may move the port): every change of either goes through Update, under one lock.
class AgentState {
 public:
  explicit AgentState(runtime::Runtime& rt) : rt_(rt) {}

  runtime::Runtime& rt() { return rt_; }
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
  acfg::ConfigState config_;
  mutable std::mutex mu_;
  std::string registeredAgentPort_;
};

// Registration of this server and its resources with OSTRA's dashboard, with `port` as the agent
// port: one pass, then the retry task when the pass fails. Blocking (a pass can take minutes).
using Registrar = std::function<void(const std::string& port)>;

}  // namespace statusward
