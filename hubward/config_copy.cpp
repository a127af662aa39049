#include "config_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/stdlog.hpp"

namespace hubward {
base::Result<agentrpc::AgtOstraInfo> readconfigfile(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return text.error();
  agentrpc::AgtOstraInfo record;
  // The whole text must be the one value: a copy with anything after it was not written by us.
  if (base::Error err = base::JsonUnmarshal(*text, record)) return err;
  return record;
}

base::Error HubwardWriteconfigfile(const agentrpc::AgtOstraInfo& record, const std::string& path) {
  base::Result<std::string> body = base::JsonMarshal(record);
  if (!body) return body.error();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::NewError(base::PathErrorText("open", path, errno));
  base::Error err;
  const char* p = body->data();
  std::size_t left = body->size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      err = base::NewError(base::PathErrorText("write", path, errno));
      break;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0 && !err) err = base::NewError(base::PathErrorText("close", path, errno));
  return err;
}

bool SameConfig(const agentrpc::AgtOstraInfo& a, const agentrpc::AgtOstraInfo& b) { return base::RecordsEqual(a, b); }

}  // namespace hubward
