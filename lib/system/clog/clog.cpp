// The logger's slow half: initialisation, the level table, line building and the one write per line.
#include "clog/clog.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <atomic>
#include <cstdint>

#include "clog/clog_testing.hpp"
#include "runtime/exit.hpp"

namespace clog {
namespace {

// The logger's one process-wide state: the destination and line style, used by every write under
// `mu`, and what the initialisation needs (the level watch it consults and its bookkeeping).
struct Sink {
  std::mutex mu;
  int fd = STDOUT_FILENO;
  bool file_style = false;  // time pair, values bare when they can be
  std::string name = "/dev/stdout";
  std::time_t cached_second = -1;
  std::string cached_time;

  // Guards the destination, the flag and the generation while an initialisation changes them; never
  // held while the level watch starts.
  std::mutex init_mu;
  // Bumped by every initialisation, so that a watch that returns after a later ClogInit does not undo it.
  std::uint64_t generation = 0;
  // At most one start of the level watch at a time; other first calls go on meanwhile.
  std::atomic<bool> watch_starting{false};
  std::mutex watch_mu;
  LevelWatchFn watch;
};

Sink& TheSink() {
  static Sink s;
  return s;
}

thread_local bool t_initialising = false;  // a call logged from inside an initialisation must not re-enter it

struct LevelNameEntry {
  std::string_view name;
  Level level;
};
constexpr LevelNameEntry kAccepted[] = {
    {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warning},
    {"warning", Level::Warning}, {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
};

std::string DescriptorName(int fd) {
  if (fd == STDOUT_FILENO) return "/dev/stdout";
  char path[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : link;
}

// Local time in RFC 3339 with whole seconds and the zone offset ("Z" for UTC).
const std::string& TimeText(Sink& s) {
  std::time_t now = std::time(nullptr);
  if (now == s.cached_second) return s.cached_time;
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    buf[n++] = 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    n += static_cast<std::size_t>(std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60));
  }
  s.cached_second = now;
  s.cached_time.assign(buf, n);
  return s.cached_time;
}

bool NeedsQuoting(std::string_view v) {
  for (unsigned char c : v) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!bare) return true;
  }
  return false;
}

void AppendPair(std::string& line, std::string_view key, std::string_view value, bool quote_all) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  if (quote_all || NeedsQuoting(value)) base::gofmt::AppendQuote(line, value);
  else line += value;
}

// The qualified function name out of the compiler's signature text: "void ns::C::f(int) const" gives
// "ns::C::f".
std::string_view FunctionName(std::string_view sig) {
  if (auto with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
  // The parameter list is the last balanced (...) group, followed only by qualifiers.
  std::size_t close = sig.rfind(')');
  if (close != std::string_view::npos && sig.find('>', close) == std::string_view::npos) {
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
      if (sig[i] == ')') {
        ++depth;
      } else if (sig[i] == '(' && --depth == 0) {
        sig = sig.substr(0, i);
        break;
      }
    }
  }
  int nest = 0;  // a space inside <...> or (...) belongs to a template argument, not the return type
  for (std::size_t i = sig.size(); i-- > 0;) {
    char c = sig[i];
    if (c == '>' || c == ')') ++nest;
    else if (c == '<' || c == '(') --nest;
    else if (c == ' ' && nest == 0) return sig.substr(i + 1);
  }
  return sig;
}

std::string SourceText(const SourcePos& loc) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  std::string_view fn = loc.function_name() ? loc.function_name() : "";
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  fn = FunctionName(fn);
  std::string out;
  out += file.empty() ? "???" : file;
  out += ':';
  out += fn.empty() ? "???" : fn;
  out += ':';
  out += std::to_string(file.empty() ? 0 : loc.line());
  return out;
}

void WriteLine(const Sink& s, const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(s.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::strerror(n < 0 ? errno : EIO);
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      std::string msg = base::Sprintf("Failed to write to log, %v\n", "write " + s.name + ": " + why);
      [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void SetSink(const Logger& logger) {
  Sink& s = TheSink();
  std::lock_guard lk(s.mu);
  if (logger.File) {
    s.fd = logger.File.fd;
    s.file_style = true;
  } else {
    s.fd = STDOUT_FILENO;
    s.file_style = false;
  }
  s.name = DescriptorName(s.fd);
}

struct InitScope {
  InitScope() { t_initialising = true; }
  ~InitScope() { t_initialising = false; }
};

void Initialise(const Logger& logger) {
  InitScope scope;
  std::uint64_t generation;
  {
    std::lock_guard lk(TheSink().init_mu);
    generation = ++TheSink().generation;
    SetSink(logger);
    if (!logger.LogLevel.empty()) {
      (void)SetLogLevel(logger.LogLevel);  // an unknown name is logged and becomes error
      detail::g_initialised.store(true, std::memory_order_release);
      return;
    }
  }
  // Someone else is starting the watch: go on with the level in force; the flag stays down.
  if (TheSink().watch_starting.exchange(true, std::memory_order_acq_rel)) return;
  LevelWatchFn watch;
  {
    std::lock_guard lk(TheSink().watch_mu);
    watch = TheSink().watch;
  }
  base::Result<std::string> level = base::NewError("no log level watch");
  if (watch) level = watch([](const std::string& text) { (void)SetLogLevel(text); });
  {
    std::lock_guard lk(TheSink().init_mu);
    if (generation == TheSink().generation) {
      if (!level.ok()) {
        (void)SetLogLevel("debug");  // the flag stays as it is: the next call tries again
      } else {
        (void)SetLogLevel(*level);
        detail::g_initialised.store(true, std::memory_order_release);
      }
    }
  }
  TheSink().watch_starting.store(false, std::memory_order_release);
}

}  // namespace

std::string_view LevelName(Level l) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  auto i = static_cast<int>(l);
  return i >= 0 && i <= 6 ? kNames[i] : "unknown";
}

Level GetLevel() { return static_cast<Level>(detail::g_rank.load(std::memory_order_relaxed)); }

base::Error ClogInit(const Logger& logger) {
  if (t_initialising) return {};
  Initialise(logger);
  return {};
}

base::Error SetLogLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& e : kAccepted) {
    if (e.name == lower) {
      detail::g_rank.store(static_cast<int>(e.level), std::memory_order_relaxed);
      return {};
    }
  }
  detail::g_rank.store(static_cast<int>(Level::Error), std::memory_order_relaxed);
  base::Error err = base::NewError(base::Sprintf("not a valid log level: %q", name));
  LogFields{"CLOG", "SETLOGLEVEL", err}.Error("Set to default log level Error");
  return err;
}

void SetLevelWatchSource(LevelWatchFn fn) {
  std::lock_guard lk(TheSink().watch_mu);
  TheSink().watch = std::move(fn);
}

namespace detail {

bool EnabledSlow(Level l) {
  // While another task starts the watch, first lines go out with the level and destination in force.
  if (!t_initialising && !g_initialised.load(std::memory_order_acquire) &&
      !TheSink().watch_starting.load(std::memory_order_acquire))
    Initialise(Logger{});
  return g_rank.load(std::memory_order_relaxed) >= static_cast<int>(l);
}

void Emit(Level l, std::string_view msg, const SourcePos& loc) {
  const bool with_source = g_rank.load(std::memory_order_relaxed) == static_cast<int>(Level::Debug);
  thread_local std::string line;  // reused: one allocation per thread, not per entry
  line.clear();
  Sink& s = TheSink();
  std::lock_guard lk(s.mu);
  const bool quote_all = !s.file_style;
  if (s.file_style) AppendPair(line, "time", TimeText(s), false);
  AppendPair(line, "level", LevelName(l), quote_all);
  if (!msg.empty()) AppendPair(line, "msg", msg, quote_all);
  if (with_source) AppendPair(line, "source", SourceText(loc), quote_all);
  line += '\n';
  WriteLine(s, line);
}

namespace {
thread_local std::string t_scratch;
thread_local bool t_scratch_busy = false;
}  // namespace

Scratch::Scratch() {
  if (t_scratch_busy) {
    s_ = new std::string;
  } else {
    t_scratch_busy = true;
    t_scratch.clear();
    s_ = &t_scratch;
  }
}

Scratch::~Scratch() {
  if (s_ == &t_scratch) t_scratch_busy = false;
  else delete s_;
}

void EmitFatal(std::string_view msg, const SourcePos& loc) {
  Emit(Level::Fatal, msg, loc);
  runtime::Exit(1);
}

void EmitPanic(std::string_view msg, const SourcePos& loc) {
  Emit(Level::Panic, msg, loc);
  throw Panic(std::string(msg));
}

}  // namespace detail

void ResetForTesting() {
  std::lock_guard lk(TheSink().init_mu);
  {
    Sink& s = TheSink();
    std::lock_guard sl(s.mu);
    s.fd = STDOUT_FILENO;
    s.file_style = false;
    s.name = "/dev/stdout";
    s.cached_second = -1;
  }
  {
    std::lock_guard wl(TheSink().watch_mu);
    TheSink().watch = nullptr;
  }
  detail::g_rank.store(static_cast<int>(Level::Debug));
  detail::g_initialised.store(false);
}

}  // namespace clog
