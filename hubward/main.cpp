// hubward: the front agent. Takes no arguments.
#include <cstdio>
#include <cstdlib>

#include "lifecycle.hpp"

int main() {
  int status = hubward::Run();
  // Tasks of the server and the handlers may still be winding down on other threads: end the
  // process without running static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
