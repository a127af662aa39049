// The plain process logger: lines on standard error prefixed with the local date and time
// ("2006/01/02 15:04:05 "), for start-up messages written before or beside the structured logger.
// Also the peers' text for a failed file operation ("open /path: no such file or directory").
#pragma once

#include <string>
#include <string_view>

namespace base {

// Writes prefix + text (+ a line feed when the text does not end with one) in one write.
void StdLog(std::string_view text);

// StdLog, then exit status 1.
[[noreturn]] void StdFatal(std::string_view text);

// "<op> <path>: <reason>" with the reason in lower case, as the peers print an errno.
std::string PathErrorText(std::string_view op, std::string_view path, int errnum);

// The lower-case reason text for an errno ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace base
