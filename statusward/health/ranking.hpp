// The overall health word of a query: the most serious word among the accepted reports.
#pragma once

#include <string_view>

#include "health/report.hpp"

namespace health {

// "Healthy" 1, "Partially Healthy" 2, "UnHealthy", "Unhealthy" and "Not Healthy" 3, compared exactly;
// every other word, the empty one included, 0.
int HealthRank(std::string_view word);

// Raises merged.Health to accepted.Status when that word ranks strictly higher; among equal ranks the
// word already there stays. "Not Healthy" (any letter case) is stored as "Unhealthy". The caller holds
// the query's lock and appends `accepted` in the same hold.
void AddFinalHealthStatus(RunHealthResp& merged, const ServiceHealth& accepted);

}  // namespace health
