// hubward: the front agent. Takes no arguments.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "lifecycle.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up mid-write is an error to handle, never our end
  int status = hubward::Run();
  // Tasks of the server and the handlers may still be winding down on other threads: end the
  // process without running static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
