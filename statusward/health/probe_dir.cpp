/*
 * Turns a directory listing into the paths to execute, filtering by name and by entry type. The
 * descriptor from open passes to a directory stream whose owner closes it on the way out.
 */
#include "health/probe_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "base/stdlog.hpp"
#include "clog/clog.hpp"

namespace health {
namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool NeverRun(std::string_view name) { return name == "hubward" || name == "statusward" || name == "selfprobe"; }

bool IsDirectory(DIR* d, const dirent& e) {
  // Some file systems leave the type unknown, and only then is a stat needed. It does not follow
  // links, which matches what d_type says of them; an entry that cannot be examined counts as no
  // directory and stays in the list.
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat st;
  if (::fstatat(::dirfd(d), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

base::Error ReadDir(const std::string& dir, std::vector<std::string>& paths) {
  // Opened as a file first, so that a path that is no directory opens and merely lists nothing.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    base::Error err = base::NewError(base::PathErrorText("open", dir, errno));
    clog::Errorf("failed opening directory: %s", err);
    return err;
  }
  std::unique_ptr<DIR, DirClose> d(::fdopendir(fd));
  // fdopendir takes over the descriptor only on success; after a failure it must be closed here,
  // and the loop is skipped.
  if (!d) ::close(fd);
  while (d) {
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || NeverRun(name) || IsDirectory(d.get(), *e)) continue;
    paths.push_back(dir + std::string(name));
  }
  if (!paths.empty()) clog::Debugf("List of scripts to execute %v", paths);
  else clog::Debug("No file to execture");
  return nullptr;
}

}  // namespace health
