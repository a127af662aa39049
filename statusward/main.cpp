// statusward: the health agent. Takes no arguments.
#include <malloc.h>

#include <csignal>

#include "agentmain/settings.hpp"
#include "lifecycle.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up mid-write is an error to handle, never our end
  // Buffers past 1 MiB (a large RPC message being read) are mapped on their own and given back when
  // freed; the allocator's moving threshold would otherwise keep tens of MiB of them in its heap
  // after a burst, past the RPC server's read budget.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  statusward::Run(agentmain::FromEnvironment());
}
