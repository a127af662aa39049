// statusward's metrics: probe runs by outcome and their duration, health queries answered, and the
// page that shows them on 127.0.0.1:65311.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "metrics/metrics.hpp"
#include "runtime/runtime.hpp"

namespace statusward {

inline constexpr std::uint16_t kMetricsPort = 65311;

class ProbeCounters;

// The agent's registry and the probe counters that record into it, owned by the program; it must
// outlive every task that records. Empty when metrics are off.
class AgentMetrics {
 public:
  // `setting`: the metrics switch as the program was given it (VORLIN_METRICS; metrics::SwitchedOn).
  explicit AgentMetrics(std::string_view setting);
  ~AgentMetrics();
  AgentMetrics(const AgentMetrics&) = delete;
  AgentMetrics& operator=(const AgentMetrics&) = delete;

  // Counts probe runs and queries from now on and serves the page (a port that cannot be bound is
  // logged once; the agent carries on). Nothing when metrics are off.
  void Start(runtime::Runtime& rt);

 private:
  std::unique_ptr<metrics::Registry> registry_;  // null when off
  std::unique_ptr<ProbeCounters> probes_;
};

}  // namespace statusward
