// The HTTP date of the Date header ("Mon, 02 Jan 2006 15:04:05 GMT").
#pragma once

#include <string>

namespace base {

// The current second's date, formatted once per second and thread: every answer carries it.
const std::string& HttpDate();

}  // namespace base
