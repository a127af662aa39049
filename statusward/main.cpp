// statusward: the health agent. Takes no arguments.
#include <cstdio>
#include <cstdlib>

#include "lifecycle.hpp"

int main() {
  int status = statusward::Run();
  // The RPC service and its probe runs are not drained: end without running static destructors
  // under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
