/*
 * Splits a byte stream into lines. ScanLines reads pieces into a buffer, NextLine takes lines off
 * its front and says when more bytes are needed; after end of file, one more pass yields an
 * unterminated last line before kEnd.
 */
#include "base/lines.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/stdlog.hpp"

namespace base {

LineStep NextLine(std::string_view& buf, bool at_eof, std::string_view& line) {
  std::size_t nl = buf.find('\n');
  // A line feed at index 65535 still fits, making 65536 bytes with it; at index 65536 the line is
  // too long.
  if (nl != std::string_view::npos && nl < kMaxScanLine) {
    line = buf.substr(0, nl);
    buf.remove_prefix(nl + 1);
  } else if (buf.size() >= kMaxScanLine) {
    return LineStep::kTooLong;
  } else if (!at_eof) {
    return LineStep::kNeedMore;
  } else if (buf.empty()) {
    return LineStep::kEnd;
  } else {
    line = buf;
    buf = {};
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return LineStep::kLine;
}

Error ScanLines(int fd, const std::string& path, const std::function<bool(std::string_view line)>& each) {
  std::string buf;  // unread bytes: at most one partial line
  bool eof = false;
  char piece[8192];
  for (;;) {
    std::string_view rest = buf;
    std::string_view line;
    LineStep step;
    while ((step = NextLine(rest, eof, line)) == LineStep::kLine) {
      if (!each(line)) return nullptr;
    }
    if (step == LineStep::kEnd) return nullptr;
    if (step == LineStep::kTooLong) return NewError("bufio.Scanner: token too long");
    // Only now may buf change, since rest and line point into it. With 100 bytes held and 30 left
    // in rest, the first 70 go.
    buf.erase(0, buf.size() - rest.size());
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n > 0) {
      buf.append(piece, static_cast<std::size_t>(n));
    } else if (n == 0) {
      eof = true;
    } else if (errno != EINTR) {
      return NewTypedError(PathErrorText("read", path, errno), "*fs.PathError");
    }
  }
}

}  // namespace base
