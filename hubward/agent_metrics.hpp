// hubward's metrics: requests by route and status, the time and failures of the calls to the
// local services, and the page that shows them on 127.0.0.1:65310.
#pragma once

#include <cstdint>
#include <memory>

#include "rest/router.hpp"
#include "runtime/runtime.hpp"

namespace hubward {

inline constexpr std::uint16_t kMetricsPort = 65310;

// Counts the calls to the local services from now on and serves the page (a port that cannot be
// bound is logged once; the agent carries on). Nothing when metrics are off.
void StartMetrics(runtime::Runtime& rt);

// The request counters of this route table, or null when metrics are off.
std::shared_ptr<rest::ServeObserver> RequestMetrics(const rest::Routes& routes);

}  // namespace hubward
