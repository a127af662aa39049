// Whole-file reading with the peers' error texts ("open /x: no such file or directory").
#pragma once

#include <string>

#include "base/result.hpp"

namespace base {

Result<std::string> ReadFile(const std::string& path);

}  // namespace base
