// Line splitting with the limits the peers' line scanner has: a line ends at "\n" (a "\r" before it is
// dropped), the last line may end without one, and a line that does not fit in 64 KiB together with
// its line feed is an error ("bufio.Scanner: token too long").
#pragma once

#include <cstddef>
#include <string_view>

namespace discovery::detail {

inline constexpr std::size_t kMaxLine = 64 * 1024;
inline constexpr std::string_view kTokenTooLong = "bufio.Scanner: token too long";

enum class LineStep { kLine, kNeedMore, kTooLong, kEnd };

// Takes the next line off the front of `buf` into `line`. `at_eof`: no more bytes will follow.
inline LineStep NextLine(std::string_view& buf, bool at_eof, std::string_view& line) {
  std::size_t nl = buf.find('\n');
  if (nl != std::string_view::npos && nl < kMaxLine) {
    line = buf.substr(0, nl);
    buf.remove_prefix(nl + 1);
  } else if (buf.size() >= kMaxLine) {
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

}  // namespace discovery::detail
