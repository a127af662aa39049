// statusward's metrics: probe runs by outcome and their duration, health queries answered, and the
// page that shows them on 127.0.0.1:65311.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "health/probe_runner.hpp"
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

  // Serves the page (a port that cannot be bound is logged once; the agent carries on). Nothing when
  // metrics are off.
  void Start(runtime::Runtime& rt);

  // What the health queries tell of their probe runs; null when metrics are off.
  health::ProbeObserver* probe_observer() const;

 private:
  std::unique_ptr<metrics::Registry> registry_;  // null when off
  std::unique_ptr<ProbeCounters> probes_;
};

}  // namespace statusward
