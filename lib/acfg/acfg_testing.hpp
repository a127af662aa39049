// Test-only: empties the current configuration and the two host values. Never called by the agents.
#pragma once

namespace acfg {
void ResetForTesting();
}  // namespace acfg
