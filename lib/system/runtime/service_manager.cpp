/*
 * Sends each notification as one datagram on a socket opened for that call, so the object keeps
 * nothing but the manager's socket name. Status builds its assignment with StatusAssignment and
 * goes through Notify.
 */
#include "runtime/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace runtime {

bool ServiceManager::Notify(std::string_view state) const {
  if (socket_.empty()) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = socket_.size();
  // A path, or an abstract name written with a leading '@'; nothing else is a socket we may use.
  if ((socket_[0] != '/' && socket_[0] != '@') || len >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, socket_.data(), len);
  if (socket_[0] == '@') addr.sun_path[0] = '\0';
  // The length counts just the bytes of the name: in an abstract name trailing zeros would be part
  // of it and lead to a different socket.
  const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), addr_len);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

std::string StatusAssignment(std::string_view text) {
  constexpr std::size_t kCap = 256;
  std::string out = "STATUS=";
  for (char c : text.substr(0, kCap)) {
    // Compared unsigned, so that bytes from 0x80 up, as in UTF-8 text, don't count as negative and
    // turn into spaces.
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  return out;
}

bool ServiceManager::Status(std::string_view text) const { return Notify(StatusAssignment(text)); }

}  // namespace runtime
