// hubward's metrics: requests by route and status, the time and failures of the calls to the
// local services, and the page that shows them on 127.0.0.1:65310.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "metrics/metrics.hpp"
#include "rest/router.hpp"
#include "runtime/runtime.hpp"

namespace agentrpc {
class CallObserver;
}

namespace hubward {

inline constexpr std::uint16_t kMetricsPort = 65310;

class ServiceCalls;

// The agent's registry and the observers that record into it, owned by the program and handed to
// what records; it must outlive every server and task that records. Empty when metrics are off.
class AgentMetrics {
 public:
  // `setting`: the metrics switch as the program was given it (VORLIN_METRICS; metrics::SwitchedOn).
  explicit AgentMetrics(std::string_view setting);
  ~AgentMetrics();
  AgentMetrics(const AgentMetrics&) = delete;
  AgentMetrics& operator=(const AgentMetrics&) = delete;

  // Serves the page (a port that cannot be bound is logged once; the agent carries on). Nothing
  // when metrics are off.
  void Start(runtime::Runtime& rt);

  // The counters of the calls to the local services, to hand to what makes them; null when metrics
  // are off.
  agentrpc::CallObserver* call_observer() const;

  // The request counters of this route table, or null when metrics are off.
  std::shared_ptr<rest::ServeObserver> RequestObserver(const rest::Routes& routes);

 private:
  std::unique_ptr<metrics::Registry> registry_;  // null when off
  std::unique_ptr<ServiceCalls> calls_;
};

}  // namespace hubward
