#include "hold.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"

namespace rpcstub {
namespace {

namespace asio = boost::asio;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// One inotify descriptor for every held call. Any event in a watched directory wakes every waiter,
// which looks for its own file again: there are never more than a few.
struct Watch {
  explicit Watch(const asio::any_io_executor& ex, int fd)
      : events(ex, fd), wake(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::posix::stream_descriptor events;
  asio::steady_timer wake;
};

asio::awaitable<void> ReadEvents(Watch& w) {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    auto [ec, n] = co_await w.events.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    w.wake.cancel();
  }
}

base::Result<Watch*> TheWatch(const asio::any_io_executor& ex) {
  static std::unique_ptr<Watch> watch;
  if (!watch) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return base::NewError(std::string("inotify_init1: ") + std::strerror(errno));
    watch = std::make_unique<Watch>(ex, fd);
    asio::co_spawn(ex, ReadEvents(*watch), asio::detached);
  }
  return watch.get();
}

}  // namespace

asio::awaitable<base::Error> WaitForFile(std::string path) {
  auto watch = TheWatch(co_await asio::this_coro::executor);
  if (!watch.ok()) co_return watch.error();
  std::string dir = path.substr(0, path.rfind('/') + 1);
  // Watched before the first look, so that a file created in between still wakes us.
  if (::inotify_add_watch((*watch)->events.native_handle(), dir.empty() ? "." : dir.c_str(),
                          IN_CREATE | IN_MOVED_TO) < 0)
    co_return base::NewError("watch " + dir + ": " + std::strerror(errno));
  while (!Exists(path)) co_await (*watch)->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return nullptr;
}

}  // namespace rpcstub
