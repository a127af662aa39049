// The front agent's process-wide values, owned by Run and handed to its tasks and routes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "acfg/acfg.hpp"
#include "runtime/runtime.hpp"
#include "server/https_server.hpp"

namespace hubward {

inline constexpr const char* kDefaultAgentPort = "8000";

// The agent port and the running server change together (a pushed configuration with a new port
// restarts the agent): one lock over the two. The current configuration and the hosts it names have
// their own lock in `config`.
class AgentState {
 public:
  explicit AgentState(runtime::Runtime& rt) : rt_(rt) {}

  runtime::Runtime& rt() { return rt_; }
  acfg::ConfigState& config() { return config_; }

  struct Values {
    std::string agentPort = kDefaultAgentPort;
    std::shared_ptr<server::HttpsServer> agentHTTPServer;
  };

  // A copy of both, taken at one moment.
  Values Load() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  // Runs `f` on the values under the lock: reads and compare-and-update steps see no other writer.
  template <class F>
  auto Update(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(values_);
  }

  std::string agentPort() const {
    std::lock_guard lock(mu_);
    return values_.agentPort;
  }
  std::shared_ptr<server::HttpsServer> agentHTTPServer() const {
    std::lock_guard lock(mu_);
    return values_.agentHTTPServer;
  }

 private:
  runtime::Runtime& rt_;
  acfg::ConfigState config_;
  mutable std::mutex mu_;
  Values values_;
};

}  // namespace hubward
