// The front agent's process-wide values, owned by Run and handed to its tasks and routes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "acfg/acfg.hpp"
#include "acfg/agent_port.hpp"
#include "agent_metrics.hpp"
#include "agentmain/agent_core.hpp"
#include "rpc/client.hpp"
#include "runtime/memory_budget.hpp"
#include "runtime/runtime.hpp"
#include "server/https_server.hpp"
#include "update_queue.hpp"

namespace hubward {

using acfg::EffectivePort;
using acfg::kDefaultAgentPort;

// The agent port and the running server change together (a pushed configuration with a new port
// restarts the agent): one lock over the two. The current configuration and the hosts it names have
// their own lock in `config`.
class AgentState : public agentmain::AgentCore {
 public:
  // `level_override`: the operator's log level (LOGLEVEL), over the configuration's; empty: none.
  // `metrics_setting`: the metrics switch (VORLIN_METRICS) as given.
  explicit AgentState(runtime::Runtime& rt, std::string level_override = {}, std::string_view metrics_setting = {})
      : AgentCore(rt, std::move(level_override)), updates_(rt.executor()), metrics_(metrics_setting) {}

  // Pushed configurations, applied one at a time in arrival order.
  UpdateQueue& updates() { return updates_; }
  AgentMetrics& metrics() { return metrics_; }
  // What the replies of the calls to the local services may hold in memory at once, all together.
  runtime::MemoryBudget& replies() { return replies_; }
  // The addresses of "localhost" that every call to the local services dials.
  net::HostsCache& hosts() { return hosts_; }

  struct Values {
    std::string agentPort{kDefaultAgentPort};
    std::shared_ptr<server::HttpsServer> agentHTTPServer;
    // A restart task is waiting or running: later port changes join it rather than start another,
    // since the new process takes whatever port OSTRA holds by then.
    bool restartPending = false;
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
  UpdateQueue updates_;
  AgentMetrics metrics_;
  runtime::MemoryBudget replies_{rpc::kDefaultReplyBudget};
  net::HostsCache hosts_;
  mutable std::mutex mu_;
  Values values_;
};

}  // namespace hubward
