// The one way a program ends.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace runtime {

// Flushes what standard I/O holds and ends the process at once with `status`. Neither static
// destructors nor exit handlers run: the loop's and the blocking pool's threads may still be at work,
// and tearing down what they use under their feet would crash an orderly end.
[[noreturn]] inline void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace runtime
