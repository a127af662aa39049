// Tells the service manager how the program is doing, through the datagram socket it named in
// NOTIFY_SOCKET, which main reads once and hands to the runtime. Outside a service (tests, a shell)
// there is no socket and nothing is sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace runtime {

class ServiceManager {
 public:
  // `socket`: the manager's socket as NOTIFY_SOCKET gave it (a path, or an abstract name written
  // with a leading '@'); empty: the program does not run under a service manager.
  explicit ServiceManager(std::string socket = {}) : socket_(std::move(socket)) {}

  // "READY=1" once the program is up (its log open) and its start-up waits begin, "STOPPING=1" when
  // an orderly stop begins. Returns false when the manager asked for word and the message could not
  // be delivered; callers only log that or ignore it.
  bool Notify(std::string_view state) const;

  // "STATUS=<text>": what the program is doing or waiting for, one line in `systemctl status`. The
  // text is made one line (a line feed would start another assignment) and cut to 256 bytes.
  bool Status(std::string_view text) const;

 private:
  std::string socket_;
};

// The assignment Status sends, for tests.
std::string StatusAssignment(std::string_view text);

}  // namespace runtime
