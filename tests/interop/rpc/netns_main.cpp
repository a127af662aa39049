// Entry of the interop tests: the agents' RPC services sit on fixed ports, so the tests run in a
// private network namespace of their own (when allowed), where those ports are free and nothing
// else can answer on them. Without the privilege they run in place, serialised by CTest.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "runtime/process.hpp"
#include "test_runtime.hpp"

int main(int argc, char** argv) {
  if (!std::getenv("VORLIN_NO_NETNS") && unshare(CLONE_NEWNET) == 0) {
    runtime::ProcessSpec up;
    up.program = "ip";
    up.args = {"link", "set", "lo", "up"};
    if (!testsupport::TestRuntime().RunProcess(up).ok()) std::fprintf(stderr, "interop: could not bring up lo in the private namespace\n");
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
