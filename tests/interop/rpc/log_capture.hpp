// Points the shared logger at an in-memory file for one test and reads back what was written.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "clog/clog.hpp"
#include "clog/clog_testing.hpp"

namespace interop {

class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("log", MFD_CLOEXEC)) {
    clog::ResetForTesting();
    (void)clog::ClogInit({.File = fd_, .LogLevel = "Debug", .Cname = "HUBWARD"});  // never fails
  }
  ~LogCapture() {
    clog::ResetForTesting();
    close(fd_);
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace interop
