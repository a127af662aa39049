#include "config_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/json_errors.hpp"
#include "base/json_scanner.hpp"
#include "base/record.hpp"
#include "base/stdlog.hpp"

namespace hubward {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The whole text must be the one value: a copy with anything after it was not written by us.
base::Error DecodeWhole(std::string_view text, agentrpc::AgtOstraInfo& out) {
  base::json_detail::ScanResult scan = base::json_detail::ScanValue(text);
  if (scan.error) {
    // A whole document cut short (or empty) reads as the peers' whole-document decoder words it.
    std::string why = scan.error->Error();
    if (why == "EOF" || why == "unexpected EOF") return base::json_detail::SyntaxError("unexpected end of JSON input");
    return scan.error;
  }
  for (std::size_t i = scan.end; i < text.size(); ++i)
    if (!IsJsonSpace(text[i]))
      return base::json_detail::SyntaxError("invalid character " +
                                            base::json_detail::QuoteChar(static_cast<unsigned char>(text[i])) +
                                            " after top-level value");
  return base::JsonDecode(text, out);
}

}  // namespace

base::Result<agentrpc::AgtOstraInfo> readconfigfile(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return text.error();
  agentrpc::AgtOstraInfo record;
  if (base::Error err = DecodeWhole(*text, record)) return err;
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
