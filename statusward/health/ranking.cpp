/*
 * Ranks health words through a small table and keeps the worst one seen in the merged report.
 */
#include "health/ranking.hpp"

#include <array>
#include <utility>

#include "base/ascii.hpp"

namespace health {
namespace {

constexpr std::array<std::pair<std::string_view, int>, 5> kHealthWords{{
    {"Healthy", 1},
    {"Partially Healthy", 2},
    {"UnHealthy", 3},
    {"Unhealthy", 3},
    {"Not Healthy", 3},
}};

}  // namespace

int HealthRank(std::string_view word) {
  for (const auto& [w, rank] : kHealthWords)
    if (w == word) return rank;
  return 0;
}

void AddFinalHealthStatus(RunHealthResp& merged, const ServiceHealth& accepted) {
  // Rank 0 never replaces anything, not even an empty Health (0 >= 0). "Partially Healthy" (2)
  // replaces "Healthy" (1), and a later "Healthy" changes nothing.
  if (HealthRank(merged.Health) >= HealthRank(accepted.Status)) return;
  merged.Health = base::EqualFold(accepted.Status, "Not Healthy") ? std::string("Unhealthy") : accepted.Status;
}

}  // namespace health
