// Tells the service manager how the program is doing, through the datagram socket it names in
// NOTIFY_SOCKET. Outside a service (tests, a shell) there is no socket and nothing is sent.
#pragma once

#include <string_view>

namespace runtime {

// "READY=1" once the program serves, "STOPPING=1" when an orderly stop begins. Returns false when
// the manager asked for word and the message could not be delivered; callers only log that.
bool NotifyServiceManager(std::string_view state);

}  // namespace runtime
