#include "agentlog/agentlog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <memory>

#include "base/stdlog.hpp"
#include "clog/clog.hpp"
#include "czk/czk.hpp"

namespace agentlog {
namespace {

// logrotate renames the file, creates a new one and sends SIGHUP: the path is opened afresh and put
// under the same descriptor number, so every writer goes on in the new file from its next line. A line
// is one write, so it lands whole in the old file or the new one; none is lost or written twice (a
// copy and truncate in place loses the lines written between the two).
void Reopen(const std::string& path, int fd) {
  const int fresh = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fresh >= 0) {
    (void)::dup3(fresh, fd, O_CLOEXEC);
    ::close(fresh);
  }
}

}  // namespace

Log Open(runtime::Runtime& rt, const Settings& settings) {
  clog::SetLevelWatchSource(
      czk::ClogLevelWatch(std::make_shared<czk::Session>(czk::Settings{.runtime = &rt, .uri = settings.zk_uri})));

  int fd = ::open(settings.path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    base::StdFatal("Error while initializing clog " + base::PathErrorText("open", settings.path, errno));
  }
  (void)clog::ClogInit(clog::Logger{.File = fd, .LogLevel = settings.level});  // never fails
  Log log{.fd = fd};
  log.reopen.emplace(rt.executor(), SIGHUP, [path = std::string(settings.path), fd] { Reopen(path, fd); });
  return log;
}

void Close(Log& log) {
  if (log.reopen) log.reopen->Stop();
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup3(null_fd, log.fd, O_CLOEXEC) < 0) ::close(log.fd);
  if (null_fd >= 0) ::close(null_fd);
}

}  // namespace agentlog
