// The directory connection's dial: the programs' dialer, waited for on the calling thread, its socket
// handed over to libldap as a plain blocking descriptor.
#include <fcntl.h>
#include <unistd.h>

#include "discovery/discovery.hpp"
#include "net/dial.hpp"
#include "runtime/runtime.hpp"

namespace discovery {

base::Result<int> DialFd(runtime::Runtime& rt, const std::string& host, std::uint16_t port,
                         std::chrono::milliseconds timeout) {
  auto sock = rt.Block(net::Dial(host, port, timeout));
  if (!sock.ok()) return sock.error();
  boost::system::error_code ec;
  int fd = sock->release(ec);
  if (ec) return base::NewError("dial tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
  // The event loop left the descriptor non-blocking; libldap reads and writes it blocking.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace discovery
