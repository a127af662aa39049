// statusward's metrics: probe runs by outcome and their duration, health queries answered, and the
// page that shows them on 127.0.0.1:65311.
#pragma once

#include <cstdint>

#include "runtime/runtime.hpp"

namespace statusward {

inline constexpr std::uint16_t kMetricsPort = 65311;

// Counts probe runs and queries from now on and serves the page (a port that cannot be bound is
// logged once; the agent carries on). Nothing when metrics are off.
void StartMetrics(runtime::Runtime& rt);

}  // namespace statusward
