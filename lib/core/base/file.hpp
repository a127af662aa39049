// Whole-file reading with the peers' error texts ("open /x: no such file or directory"), and the
// replacement of a file we own in one step.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

Result<std::string> ReadFile(const std::string& path);

// Replaces the file at `path` with `content`: written to a new file in the same directory, given
// `mode`, synced, then renamed over the path. A reader sees the old or the new content whole, a crash
// leaves one of them, and a symbolic link at the path is replaced rather than followed.
Error ReplaceFile(const std::string& path, std::string_view content, mode_t mode);

}  // namespace base
