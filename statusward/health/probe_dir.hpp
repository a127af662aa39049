// The probe directory: every entry of it is a probe program, except the agents' own programs and
// subdirectories.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace health {

inline constexpr const char* kProbeDir = "/opt/vorlin/dashboard/bin/";

// Appends `dir` + name for each probe, in the order the directory lists them (not sorted). `dir`
// ends in "/". Skips "hubward", "statusward", "selfprobe" and directories; a symbolic link counts as
// a link, whatever it points at. Fails only when the directory cannot be opened; a listing that
// breaks off keeps the entries read until then.
base::Error ReadDir(const std::string& dir, std::vector<std::string>& paths);

}  // namespace health
