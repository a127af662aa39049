#include "dashboardhealth.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <sstream>
#include <string_view>

#include "base/file.hpp"
#include "runtime/exit.hpp"
#include "runtime/runtime.hpp"

namespace dashboardhealth {
namespace {

// What a tool printed on standard output, and whether it ran to a successful end.
struct CommandResult {
  bool ok = false;  // started and exited 0
  std::string out;
};

// Runs the tools of one check within their limits: each tool gets its own time, less whatever is
// left of the whole check's.
class Tools {
 public:
  Tools(runtime::Runtime& rt, const ToolLimits& limits)
      : rt_(rt), limits_(limits), end_(std::chrono::steady_clock::now() + limits.whole) {}

  // The tool's result, or nothing when it ran out of time or printed more than is read (a tool
  // that hangs or floods); a tool that cannot be started or fails is an ordinary failed result.
  // Standard input is empty and standard error is dropped.
  std::optional<CommandResult> Run(std::string program, std::vector<std::string> args) const {
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(end_ - steady_clock::now());
    if (left <= milliseconds::zero()) return std::nullopt;
    runtime::ProcessSpec job{.program = std::move(program),
                          .args = std::move(args),
                          .output = runtime::ProcessSpec::kStdoutOnly,
                          .deadline = std::min(limits_.each, left),
                          .max_output = limits_.max_output};
    runtime::ProcessResult run;
    try {
      run = rt_.RunProcess(std::move(job));
    } catch (...) {
      return CommandResult{};  // the run itself failed (out of descriptors, say): a failed check
    }
    if (run.timed_out || run.out_truncated) return std::nullopt;
    return CommandResult{.ok = run.ok(), .out = std::move(run.out)};
  }

 private:
  runtime::Runtime& rt_;
  const ToolLimits limits_;
  const std::chrono::steady_clock::time_point end_;
};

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

}  // namespace

std::vector<ServiceStatus> CoreServices() {
  return {{"BREL Hubward", "brel-hubward"}, {"BREL Statusward", "brel-statusward"}};
}

int CheckServiceHealth(runtime::Runtime& rt, std::vector<ServiceStatus>& services, const ToolLimits& limits) {
  const Tools tools(rt, limits);
  int result = kRunning;
  for (ServiceStatus& s : services) {
    // A tool that hangs or floods is a check that failed: the probe reports unhealthy, as for a
    // failed "show", and the service's own record stays as it is.
    std::optional<CommandResult> enabled = tools.Run("systemctl", {"is-enabled", s.ServiceName});
    if (!enabled) {
      result = kNotRunning;
      continue;
    }
    std::string state = TrimSpace(enabled->out);
    if (state == "disabled") {
      s.Status = result = kDisabled;
      continue;
    }
    if (state != "enabled") continue;  // static, masked, unknown unit: not ours to judge
    std::optional<CommandResult> active = tools.Run("systemctl", {"is-active", s.ServiceName});
    if (!active) {
      result = kNotRunning;
      continue;
    }
    if (TrimSpace(active->out) != "active") {
      s.Status = result = kNotRunning;
      continue;
    }
    std::optional<CommandResult> show = tools.Run("systemctl", {"show", s.ServiceName, "--property", "MainPID"});
    if (!show || !show->ok) {
      result = kNotRunning;
      continue;
    }
    std::string pid = TrimSet(TrimSpace(show->out), "MainPID=");
    std::optional<CommandResult> ps = tools.Run("ps", {"-p", pid, "-o", "etimes"});
    if (!ps) {
      result = kNotRunning;
      continue;
    }
    if (!ps->ok) continue;
    std::vector<std::string> fields = Fields(ps->out);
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
  // lstat: a symbolic link at the path is ours to replace, not a way to a file elsewhere.
  struct stat st;
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return "Error getting file info for " + path;
  if (exists && S_ISDIR(st.st_mode)) return "Error Opening " + path;
  // A file already there keeps its permissions; a new one gets 0666 less the umask.
  mode_t mode;
  if (exists && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (base::Error e = base::ReplaceFile(path, text, mode)) {
    std::string why = e->Error();
    for (std::string_view op : {"write ", "sync ", "close "}) {
      if (why.starts_with(op)) return "Unable to Write Health to file " + path + " with error " + why;
    }
    return (exists ? "Error Opening " : "Error Creating ") + path;
  }
  return std::nullopt;
}

void ToDashboardView(const std::string& name, const std::string& status, std::int64_t uptime,
                     std::vector<std::string> additional_info, std::vector<ServiceHealth> children,
                     const std::string& path) {
  ServiceHealth top{.ServiceName = name, .Status = status, .Uptime = uptime,
                    .AdditionalInfo = std::move(additional_info), .Children = std::move(children)};
  if (auto failure = WriteHealthFile(path, IndentedJson(top))) {
    std::fputs(failure->c_str(), stdout);
    runtime::Exit(1);
  }
}

}  // namespace dashboardhealth
