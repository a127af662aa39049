/*
 * Opens the log file for appending and starts clog on its descriptor; Close later retires that
 * descriptor.
 */
#include "agentlog/agentlog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/stdlog.hpp"
#include "clog/clog.hpp"
#include "czk/czk.hpp"

namespace agentlog {

int Open(runtime::Runtime& rt, const Settings& settings) {
  czk::Configure({.runtime = &rt});
  clog::SetLevelWatchSource(czk::ClogLevelWatch());

  int fd = ::open(settings.path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    base::StdFatal("Error while initializing clog " + base::PathErrorText("open", settings.path, errno));
  }
  (void)clog::ClogInit(clog::Logger{.File = fd, .LogLevel = settings.level, .Cname = settings.cname});  // never fails
  return fd;
}

void Close(int fd) {
  // Putting /dev/null under the same number lets late log writes vanish instead of reaching a file
  // that reused it; plain closing is the fallback.
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup3(null_fd, fd, O_CLOEXEC) < 0) ::close(fd);
  if (null_fd >= 0) ::close(null_fd);
}

}  // namespace agentlog
