// Signal masks of the runtime's own threads.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace runtime {

// OpenSSL writes to sockets with write(): a peer that went away would raise SIGPIPE and
// end the process. Blocked on every thread of ours, the signal stays pending and the write fails with
// EPIPE instead; children get a clean mask from the process runner.
inline void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace runtime
