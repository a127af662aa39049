// hubward: the front agent. Takes no arguments.
#include <csignal>

#include "agentmain/settings.hpp"
#include "lifecycle.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up mid-write is an error to handle, never our end
  hubward::Run(agentmain::FromEnvironment());
}
