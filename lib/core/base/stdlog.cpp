/*
 * Writes timestamped lines straight to standard error and words errno failures. StdLog builds the
 * line first and holds the shared mutex only while writing, so lines from several threads do not
 * mix; StdFatal logs through it and then ends the process.
 */
#include "base/stdlog.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace base {
namespace {
std::mutex stdlog_mu;
}

void StdLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(stdlog_mu);
  const char* p = line.data();
  std::size_t left = line.size();
  // A short write continues with the rest under the same lock; a failure other than EINTR drops
  // the remainder silently.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

void StdFatal(std::string_view text) {
  StdLog(text);
  // Not exit(): other threads may be running; static destructors must not race them.
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // Relies on the GNU strerror_r, which returns the text and may leave buf unused.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string PathErrorText(std::string_view op, std::string_view path, int errnum) {
  std::string out(op);
  out.push_back(' ');
  out.append(path);
  out.append(": ");
  out.append(ErrnoText(errnum));
  return out;
}

}  // namespace base
