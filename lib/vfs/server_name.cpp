// This server's name, from the "server-name" line of the directory configuration file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/stdlog.hpp"
#include "clog/clog.hpp"
#include "manage/klx.hpp"
#include "vfs/vfs.hpp"

namespace vfs {
namespace {

// Lines are read as the peers' line scanner reads them: up to 64 KiB each, "\n" or "\r\n" ended.
constexpr std::size_t kMaxLine = 64 * 1024;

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
  std::string buf;  // unread bytes: at most one partial line
  base::Error read_error;
  bool eof = false;
  std::string name;
  char piece[8192];
  while (true) {
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      if (nl + 1 > kMaxLine) break;
      std::string_view line(buf.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (ServerNameFromLine(line, name)) {
        ::close(fd);
        return name;
      }
      buf.erase(0, nl + 1);
    }
    if (buf.size() >= kMaxLine) {
      read_error = base::NewTypedError("bufio.Scanner: token too long", "*errors.errorString");
      break;
    }
    if (eof) {
      // The last line may end without a line feed.
      std::string_view line = buf;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!buf.empty() && ServerNameFromLine(line, name)) {
        ::close(fd);
        return name;
      }
      break;
    }
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n > 0) {
      buf.append(piece, static_cast<std::size_t>(n));
    } else if (n == 0) {
      eof = true;
    } else if (errno != EINTR) {
      read_error = base::NewTypedError(base::PathErrorText("read", path, errno), "*fs.PathError");
      break;
    }
  }
  ::close(fd);
  if (read_error) LogFailure(read_error);
  return {};
}

}  // namespace vfs
