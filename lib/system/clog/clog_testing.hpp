// Test-only: puts the logger back in its start state (uninitialised, level debug, standard output,
// no level watch), so each test can initialise it afresh. Never called by the agents.
#pragma once

namespace clog {
void ResetForTesting();
}  // namespace clog
