/*
 * Keeps the current GMT date text per thread, so no lock is needed.
 */
#include "base/http_date.hpp"

#include <ctime>

namespace base {

const std::string& HttpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second || cached.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  // The reference is to this thread's cache, which a later call may rewrite.
  return cached;
}

}  // namespace base
