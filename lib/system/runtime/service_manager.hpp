// Tells the service manager how the program is doing, through the datagram socket it names in
// NOTIFY_SOCKET. Outside a service (tests, a shell) there is no socket and nothing is sent.
#pragma once

#include <string>
#include <string_view>

namespace runtime {

// "READY=1" once the program is up (its log open) and its start-up waits begin, "STOPPING=1" when an
// orderly stop begins. Returns false when the manager asked for word and the message could not be
// delivered; callers only log that or ignore it.
bool NotifyServiceManager(std::string_view state);

// "STATUS=<text>": what the program is doing or waiting for, one line in `systemctl status`. The
// text is made one line (a line feed would start another assignment) and cut to 256 bytes.
bool NotifyStatus(std::string_view text);

// The assignment NotifyStatus sends, for tests.
std::string StatusAssignment(std::string_view text);

}  // namespace runtime
