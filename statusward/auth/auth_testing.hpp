// Test-only: forgets that a GetMyToken call switched the token requests to plain HTTP, so each test
// starts from the process's start state. Never called by the agents.
#pragma once

namespace auth {
void ResetSchemeForTesting();
}  // namespace auth
