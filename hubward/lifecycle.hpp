// The front agent's process: start-up in its fixed order, the signal wait, and the stop sequence.
#pragma once

namespace hubward {

inline constexpr const char* kLogFilePath = "/var/opt/vorlin/log/hubward/hubward.log";
inline constexpr int kClientExitStatus = 255;  // the outbound client cannot be set up

// Blocks until SIGINT or SIGTERM. The subscription is made here: until then both signals keep
// their default action; from then on they only feed a queue of one (later ones are absorbed).
void waitForSignal();

// The whole life of the process; returns the exit status.
int Run();

}  // namespace hubward
