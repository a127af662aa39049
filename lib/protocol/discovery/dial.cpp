// The programs' dialer waited for on the calling thread, for callers that hand discovery a dial of
// their own (Places::dial) and want the usual one underneath.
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
  // A plain descriptor, as any other dial would return it: the directory client sets its own mode.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace discovery
