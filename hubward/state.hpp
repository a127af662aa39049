// The front agent's process-wide values, owned by Run and handed to its tasks and routes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agentrpc/agent_config.hpp"
#include "runtime/runtime.hpp"
#include "server/https_server.hpp"

namespace hubward {

inline constexpr const char* kDefaultAgentPort = "8000";

// The agent port, the running server and the current configuration change together (a pushed
// configuration with a new port restarts the agent): one lock over the three.
class AgentState {
 public:
  explicit AgentState(runtime::Runtime& rt) : rt_(rt) {}

  runtime::Runtime& rt() { return rt_; }

  struct Values {
    std::string agentPort = kDefaultAgentPort;
    std::shared_ptr<server::HttpsServer> agentHTTPServer;
    std::optional<agentrpc::AgtOstraInfo> currentConfig;  // none until fetched or pushed
  };

  // A copy of all three, taken at one moment.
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

  std::string agentPort() const { return Load().agentPort; }
  std::shared_ptr<server::HttpsServer> agentHTTPServer() const {
    std::lock_guard lock(mu_);
    return values_.agentHTTPServer;
  }

 private:
  runtime::Runtime& rt_;
  mutable std::mutex mu_;
  Values values_;
};

}  // namespace hubward
