// Line splitting with the limits the peers' line scanner has: a line ends at "\n" (a "\r" before it is
// dropped), the last line may end without one, and a line that does not fit in 64 KiB together with
// its line feed is an error ("bufio.Scanner: token too long").
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

inline constexpr std::size_t kMaxScanLine = 64 * 1024;

enum class LineStep { kLine, kNeedMore, kTooLong, kEnd };

// Takes the next line off the front of `buf` into `line`. `at_eof`: no more bytes will follow.
LineStep NextLine(std::string_view& buf, bool at_eof, std::string_view& line);

// Reads the open descriptor `fd` to its end, handing each line to `each` until it returns false.
// The error of the read ("read <path>: ...", `path` naming the file) or of a line too long; null when
// the file ended or `each` stopped the scan.
Error ScanLines(int fd, const std::string& path, const std::function<bool(std::string_view line)>& each);

}  // namespace base
