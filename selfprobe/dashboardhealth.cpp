#include "dashboardhealth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

namespace dashboardhealth {
namespace {

struct CommandResult {
  bool ok = false;  // started and exited 0
  std::string out;  // standard output
};

// Runs the command found through PATH with an empty standard input; standard error is dropped.
CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return result;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return result;
  }
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(pipefd[1], 1);
    ::dup2(null_fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string TrimSpace(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Removes every character of `cutset` from both ends.
std::string TrimSet(const std::string& s, const std::string& cutset) {
  std::size_t b = s.find_first_not_of(cutset);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

std::vector<std::string> Fields(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// A decimal signed number as the elapsed-time column gives it; 0 when it is not one, the nearest
// bound when it is out of range.
std::int64_t ParseSeconds(const std::string& text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  (void)end;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0))
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::int64_t NowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void WriteString(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Also "<", ">" and "&": the report may be embedded in HTML by the dashboard.
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void WriteReport(std::string& out, const ServiceHealth& r, const std::string& indent);

// An empty list is written as null; otherwise one element per line, one level deeper.
template <class T, class F>
void WriteList(std::string& out, const std::vector<T>& items, const std::string& indent, F write_item) {
  if (items.empty()) {
    out += "null";
    return;
  }
  out += "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i ? ",\n" : "\n") + indent + "  ";
    write_item(items[i], indent + "  ");
  }
  out += "\n" + indent + "]";
}

void WriteReport(std::string& out, const ServiceHealth& r, const std::string& indent) {
  const std::string in = indent + "  ";
  out += "{\n" + in + "\"serviceName\": ";
  WriteString(out, r.ServiceName);
  out += ",\n" + in + "\"status\": ";
  WriteString(out, r.Status);
  out += ",\n" + in + "\"runningSince\": " + std::to_string(r.Uptime);
  out += ",\n" + in + "\"additionalInfo\": ";
  WriteList(out, r.AdditionalInfo, in, [&out](const std::string& text, const std::string&) { WriteString(out, text); });
  out += ",\n" + in + "\"children\": ";
  WriteList(out, r.Children, in, [&out](const ServiceHealth& child, const std::string& at) { WriteReport(out, child, at); });
  out += "\n" + indent + "}";
}

// The error text the way the dashboard tooling prints a failed write: "write <path>: <reason>".
std::string WriteErrorText(const std::string& path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return "write " + path + ": " + reason;
}

}  // namespace

std::vector<ServiceStatus> CoreServices() {
  return {{"BREL Hubward", "brel-hubward"}, {"BREL Statusward", "brel-statusward"}};
}

int CheckServiceHealth(std::vector<ServiceStatus>& services) {
  int result = kRunning;
  for (ServiceStatus& s : services) {
    std::string enabled = TrimSpace(RunCommand({"systemctl", "is-enabled", s.ServiceName}).out);
    if (enabled == "disabled") {
      s.Status = result = kDisabled;
      continue;
    }
    if (enabled != "enabled") continue;  // static, masked, unknown unit: not ours to judge
    if (TrimSpace(RunCommand({"systemctl", "is-active", s.ServiceName}).out) != "active") {
      s.Status = result = kNotRunning;
      continue;
    }
    CommandResult show = RunCommand({"systemctl", "show", s.ServiceName, "--property", "MainPID"});
    if (!show.ok) {
      result = kNotRunning;
      continue;
    }
    std::string pid = TrimSet(TrimSpace(show.out), "MainPID=");
    CommandResult ps = RunCommand({"ps", "-p", pid, "-o", "etimes"});
    if (!ps.ok) continue;
    std::vector<std::string> fields = Fields(ps.out);
    if (fields.size() < 2) continue;
    s.Uptime = NowSeconds() - ParseSeconds(fields[1]);
  }
  return result;
}

std::vector<ServiceHealth> ToServiceHealth(const std::vector<ServiceStatus>& services) {
  std::vector<ServiceHealth> out;
  for (const ServiceStatus& s : services) {
    ServiceHealth h{.ServiceName = s.DisplayName, .Status = s.Status != kRunning ? "Unhealthy" : "Healthy",
                    .Uptime = s.Uptime};
    if (s.Status == kNotRunning || s.Status == kDisabled) h.AdditionalInfo = {s.DisplayName, kDaemonMessageKey};
    out.push_back(std::move(h));
  }
  return out;
}

std::string IndentedJson(const ServiceHealth& report) {
  std::string out;
  WriteReport(out, report, "");
  return out;
}

std::optional<std::string> WriteHealthFile(const std::string& path, const std::string& text) {
  struct stat st;
  int fd;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return "Error getting file info for " + path;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return "Error Creating " + path;
  } else {
    fd = ::open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return "Error Opening " + path;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string message = "Unable to Write Health to file " + path + " with error " + WriteErrorText(path, errno);
      ::close(fd);
      return message;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::nullopt;
}

void ToDashboardView(const std::string& name, const std::string& status, std::int64_t uptime,
                     std::vector<std::string> additional_info, std::vector<ServiceHealth> children,
                     const std::string& path) {
  ServiceHealth top{.ServiceName = name, .Status = status, .Uptime = uptime,
                    .AdditionalInfo = std::move(additional_info), .Children = std::move(children)};
  if (auto failure = WriteHealthFile(path, IndentedJson(top))) {
    std::fputs(failure->c_str(), stdout);
    std::fflush(stdout);
    std::exit(1);
  }
}

}  // namespace dashboardhealth
