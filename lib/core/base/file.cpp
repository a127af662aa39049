/*
 * Reads a file whole, or replaces one through a temporary sibling that takes over the name only
 * after its bytes are synced and closed. Both report failures as errors naming the step and the
 * caller's path, not the temporary name. A failure up to and including the rename removes the
 * temporary file.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
  int err = errno;
  std::fclose(f);
  if (failed) return NewError(PathErrorText("read", path, err));
  return data;
}

Error ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  const std::size_t slash = path.rfind('/');
  // The temporary must share the target's directory, since rename cannot cross file systems:
  // "/x/a" gives "/x", "/a" gives "/" and "a" gives ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "/." + name + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // O_EXCL: never opens through a link an attacker placed
  if (fd < 0) return NewError(PathErrorText("open", path, errno));
  auto fail = [&](const char* op) {
    // Taken before close and unlink, which may overwrite it.
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return NewError(PathErrorText(op, path, err));
  };
  // mkstemp creates the file with mode 0600, and fchmod is not subject to the umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  // write may take fewer bytes than asked, so each round goes on from done.
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  // Calling fail here would close the descriptor a second time, so this path only unlinks.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return NewError(PathErrorText("close", path, err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return NewError(PathErrorText("rename", path, err));
  }
  // The rename itself must survive a crash too; a directory that cannot be synced loses nothing
  // already written, so that failure is not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace base
