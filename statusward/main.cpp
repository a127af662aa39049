// statusward: the health agent. Takes no arguments.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "lifecycle.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up mid-write is an error to handle, never our end
  int status = statusward::Run();
  // The RPC service and its probe runs are not drained: end without running static destructors
  // under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
