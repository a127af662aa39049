// A blocking TCP connect with a deadline, for the directory connection. One function, so the directory
// code can move to another dialer without change.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/stdlog.hpp"
#include "discovery/discovery.hpp"

namespace discovery {
namespace {

// Connects fd within the time left; 0 or the errno.
int ConnectBefore(int fd, const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point until) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return errno;
    return soerr;
  }
}

}  // namespace

base::Result<int> DialTcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  std::string address = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
    return base::NewError("dial tcp: lookup " + host + ": " + ::gai_strerror(rc));
  }
  int last = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      last = errno;
      continue;
    }
    last = ConnectBefore(s, ai->ai_addr, ai->ai_addrlen, until);
    if (last == 0) {
      fd = s;
    } else {
      ::close(s);
      if (last == ETIMEDOUT) break;
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    if (last == ETIMEDOUT) return base::NewError("dial tcp " + address + ": i/o timeout");
    return base::NewError("dial tcp " + address + ": connect: " + base::ErrnoText(last));
  }
  // The directory client works on a blocking socket.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace discovery
