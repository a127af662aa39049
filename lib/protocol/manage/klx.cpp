/*
 * Uses an admin file as a request channel: DoKLXRequest wraps the caller's document, doCmdRequest
 * writes it and reads the answer through the same descriptor, and UnmarshalKlxReply takes the
 * envelope off. File failures are logged in doCmdRequest and decoding failures in DoKLXRequest, so
 * an error from DoKLXRequest has already been logged.
 */
#include "manage/klx.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/stdlog.hpp"
#include "clog/clog.hpp"
#include "manage/xml_decode.hpp"
#include "pyraerr/pyraerr.hpp"

namespace manage {
namespace {

constexpr std::size_t kReadPiece = 4096;

// Takes errno by value, so the caller captures it before logging or closing the file can change
// it.
base::Error PathError(std::string_view op, const std::string& path, int errnum) {
  return base::NewTypedError(base::PathErrorText(op, path, errnum), "*fs.PathError");
}

// Closes the descriptor on every way out. Copying is barred because a second owner would close the
// same number again, perhaps after its reuse.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

base::Result<std::string> doCmdRequest(const std::string& path, std::string_view op, std::string_view request,
                                       std::string_view preamble) {
  clog::LogFields lf{std::string(kLogModule), std::string(op), nullptr};

  // Never created: a missing admin file means there is no cluster service to talk to.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    lf.Status = PathError("open", path, errno);
    lf.Errorf("Open file %s failed, error = %s", path, lf.Status);
    return lf.Status;
  }
  FileCloser closer(fd);

  // The service takes one write as one request, so preamble and request go out together.
  std::string out;
  out.reserve(preamble.size() + request.size());
  out.append(preamble).append(request);
  ssize_t n;
  // An interrupted write reports EINTR only when nothing was written, so repeating the whole
  // buffer cannot send part of it twice.
  while ((n = ::write(fd, out.data(), out.size())) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    lf.Status = PathError("write", path, errno);
    lf.Errorf("write file %s failed, error = %s", path, lf.Status);
    return lf.Status;
  }
  // The remainder is not sent in a second write, since the service would take it as a separate
  // request.
  if (static_cast<std::size_t>(n) < out.size()) {
    constexpr std::string_view kShort = "Error writing request to file";
    lf.Errorf("%s: %s, written: %d, requested: %d", kShort, path, static_cast<long long>(n),
              static_cast<long long>(out.size()));
    lf.Status = pyraerr::New(pyraerr::ErrInternalError, std::string(kShort));
    return lf.Status;
  }

  ::lseek(fd, 0, SEEK_SET);  // a failure shows up as a wrong reply, which the caller reports

  std::string reply;
  char piece[kReadPiece];
  for (;;) {
    ssize_t r = ::read(fd, piece, sizeof piece);
    if (r > 0) {
      reply.append(piece, static_cast<std::size_t>(r));
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      lf.Status = PathError("read", path, errno);
      lf.Errorf("read file %s failed, error = %s", path, lf.Status);
      return lf.Status;
    }
  }
  return reply;
}

// Data is not escaped, so it must already be well-formed XML.
std::string MarshalKlxRequest(const klxRequestT& req) { return "<klxRequest>" + req.Data + "</klxRequest>"; }

base::Result<std::string> UnmarshalKlxReply(std::string_view reply) {
  klxReplyT out;
  if (base::Error e = xml::Decode(reply, out)) return e;
  return std::move(out.Data);
}

base::Result<std::string> DoKLXRequest(const std::string& path, std::string_view op, std::string_view doc) {
  auto reply = doCmdRequest(path, op, MarshalKlxRequest(klxRequestT{std::string(doc)}), kPreamble);
  if (!reply) return reply.error();
  auto data = UnmarshalKlxReply(*reply);
  // The raw reply goes into the log because the decoding error alone does not show what the
  // service answered.
  if (!data) {
    clog::LogFields lf{std::string(kLogModule), std::string(op), data.error()};
    lf.Errorf("Error decoding klx reply, err: %s, data: %s", data.error(), *reply);
  }
  return data;
}

}  // namespace manage
