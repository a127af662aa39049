// Sends the shared logger into a temporary file (every level, no source field) and gives back the
// entries written since, as "level: message" texts.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clog/clog.hpp"
#include "clog/clog_testing.hpp"

namespace cluster_test {

class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/cluster_log_XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    clog::ResetForTesting();
    // Trace writes debug entries too, without the caller's position.
    (void)clog::ClogInit(clog::Logger{fd_, "trace", "TEST"});  // never fails
  }
  ~LogCapture() {
    clog::ResetForTesting();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Entries() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(Entry(line));
    return out;
  }

 private:
  // `time="..." level=error msg="..."` -> "error: ..."
  static std::string Entry(const std::string& line) {
    std::string level, msg;
    std::size_t l = line.find(" level=");
    if (l != std::string::npos) level = line.substr(l + 7, line.find(' ', l + 7) - (l + 7));
    std::size_t m = line.find(" msg=");
    if (m != std::string::npos) msg = Unquote(line.substr(m + 5));
    return level + ": " + msg;
  }
  static std::string Unquote(const std::string& v) {
    if (v.empty() || v[0] != '"') return v.substr(0, v.find(' '));
    std::string out;
    for (std::size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
      if (v[i] != '\\' || i + 1 >= v.size()) {
        out += v[i];
        continue;
      }
      char c = v[++i];
      if (c == 'n') out += '\n';
      else if (c == 't') out += '\t';
      else if (c == 'r') out += '\r';
      else if (c == 'x' && i + 2 < v.size()) {
        out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else out += c;
    }
    return out;
  }

  int fd_ = -1;
  std::string path_;
};

}  // namespace cluster_test
