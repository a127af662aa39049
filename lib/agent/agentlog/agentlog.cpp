#include "agentlog/agentlog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "base/stdlog.hpp"
#include "clog/clog.hpp"
#include "czk/czk.hpp"

namespace agentlog {
namespace {

// The log file for the reopen on SIGHUP; no descriptor (-1) before the file is open and after Close.
char reopen_path[PATH_MAX];
std::atomic<int> reopen_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// logrotate renames the file, creates a new one and sends SIGHUP: the path is opened afresh and put
// under the same descriptor number, so every writer goes on in the new file from its next line. A line
// is one write, so it lands whole in the old file or the new one; none is lost or written twice (a
// copy and truncate in place loses the lines written between the two). open, dup3 and close are
// async-signal-safe.
void ReopenOnHangup(int) {
  const int saved_errno = errno;
  if (const int fd = reopen_fd.load(); fd >= 0) {
    const int fresh = ::open(reopen_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fresh >= 0) {
      (void)::dup3(fresh, fd, O_CLOEXEC);
      ::close(fresh);
    }
  }
  errno = saved_errno;
}

}  // namespace

int Open(runtime::Runtime& rt, const Settings& settings) {
  clog::SetLevelWatchSource(
      czk::ClogLevelWatch(std::make_shared<czk::Session>(czk::Settings{.runtime = &rt, .uri = settings.zk_uri})));

  int fd = ::open(settings.path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    base::StdFatal("Error while initializing clog " + base::PathErrorText("open", settings.path, errno));
  }
  (void)clog::ClogInit(clog::Logger{.File = fd, .LogLevel = settings.level, .Cname = settings.cname});  // never fails
  if (std::strlen(settings.path) < sizeof reopen_path) {
    std::strcpy(reopen_path, settings.path);
    reopen_fd.store(fd);
    struct sigaction sa {};
    sa.sa_handler = ReopenOnHangup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
  }
  return fd;
}

void Close(int fd) {
  reopen_fd.store(-1);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup3(null_fd, fd, O_CLOEXEC) < 0) ::close(fd);
  if (null_fd >= 0) ::close(null_fd);
}

}  // namespace agentlog
