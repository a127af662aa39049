// Test-only: closes and forgets the process's ZooKeeper connection, so the next InitCZK starts anew.
// Never called by the agents.
#pragma once

namespace czk {
void ResetForTesting();
}  // namespace czk
