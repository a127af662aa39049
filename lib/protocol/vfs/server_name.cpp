// This server's name, from the "server-name" line of the directory configuration file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/lines.hpp"
#include "base/stdlog.hpp"
#include "clog/clog.hpp"
#include "manage/klx.hpp"
#include "vfs/vfs.hpp"

namespace vfs {
namespace {

void LogFailure(const base::Error& e) {
  clog::LogFields{std::string(manage::kLogModule), std::string(kListOp), e}.Errorf(
      "Failed to get server name, error = %s", e);
}

// The second "="-separated piece of the line, if the line names the server.
bool ServerNameFromLine(std::string_view line, std::string& name) {
  if (line.find("server-name") == std::string_view::npos) return false;
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view rest = line.substr(eq + 1);
  name = std::string(rest.substr(0, rest.find('=')));
  return true;
}

}  // namespace

std::string GetServerName() { return GetServerNameFromFile(std::string(kDirectoryConfigFile)); }

std::string GetServerNameFromFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LogFailure(base::NewTypedError(base::PathErrorText("open", path, errno), "*fs.PathError"));
    return {};
  }
  std::string name;
  bool found = false;
  base::Error read_error = base::ScanLines(fd, path, [&](std::string_view line) {
    found = ServerNameFromLine(line, name);
    return !found;
  });
  ::close(fd);
  if (found) return name;
  if (read_error) LogFailure(read_error);
  return {};
}

}  // namespace vfs
