/*
 * Reads a whole file into memory through stdio and returns either its bytes or an error naming the
 * failed step.
 */
#include "base/file.hpp"

#include <cerrno>
#include <cstdio>

#include "base/stdlog.hpp"

namespace base {

Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return NewError(PathErrorText("open", path, errno));
  std::string data;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  int err = errno;
  std::fclose(f);
  if (failed) return NewError(PathErrorText("read", path, err));
  return data;
}

}  // namespace base
