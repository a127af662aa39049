// The agents' shared logger: one process-wide level and destination, one key=value line per entry
// (time, level, msg, and at exactly debug level the caller's "source"). Suppressed entries stop at an
// inline gate before any formatting, so a disabled Debugf costs a load and a compare.
//
//   clog::ClogInit({.File = fd, .LogLevel = "Error", .Cname = "HUBWARD"});
//   clog::Errorf("relay failed: %v", err);
//   clog::Info("Starting", port);                       // message "[Starting 8000]"
//   clog::LogFields{"UPL-AGENT", "LISTVOL", err}.Warnf("volume %s skipped", name);
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "gofmt/gofmt.hpp"
#include "base/result.hpp"

namespace clog {

// The position of a call, captured by a defaulted argument. std::source_location where the standard
// library has it (its function name is the qualified signature); the compiler builtins otherwise.
#if defined(__cpp_lib_source_location)
using SourcePos = std::source_location;
#else
struct SourcePos {
  static constexpr SourcePos current(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                                     unsigned line = __builtin_LINE()) noexcept {
    SourcePos p;
    p.file_ = file, p.function_ = function, p.line_ = line;
    return p;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

// Ranks: an entry of rank r is written when the current level's rank is at least r.
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

std::string_view LevelName(Level l);  // "panic" ... "trace", as written in lines
Level GetLevel();

// A log destination: an open descriptor (or stdio stream, taken by its descriptor); none means
// standard output. The logger never closes it.
struct LogFile {
  int fd = -1;
  LogFile() = default;
  LogFile(int descriptor) : fd(descriptor) {}                       // NOLINT: implicit by design
  LogFile(std::FILE* f) : fd(f ? ::fileno(f) : -1) {}                // NOLINT: implicit by design
  explicit operator bool() const { return fd >= 0; }
};

struct Logger {
  LogFile File;          // none: standard output, every value quoted, no time
  std::string LogLevel;  // empty: ask the level watch (SetLevelWatchSource)
  std::string Cname;     // kept by the caller, never written
};

// Sets destination, line format and level. Always succeeds (returns null).
base::Error ClogInit(const Logger& logger);

// Sets the level by name (any letter case; "warn" and "warning" both mean warning). An unknown name sets
// level error, logs "Set to default log level Error" and returns an error naming the text.
base::Error SetLogLevel(std::string_view name);

// The level watch ClogInit consults when no initial level is given: `start` returns the level text
// stored now and, from then on, hands each later level text to `apply` (which sets it with
// SetLogLevel) from a task of its own. The logger keeps no thread for it, and keeps the watch (and
// what it holds) as part of its one destination. The program hands over its ZooKeeper session's watch
// here; with nothing handed over the watch reports an error.
//
// `start` runs with no lock of the logger held: it may block, and it or its helpers may log meanwhile
// (those entries use the level and destination in force until it returns).
using LevelApply = std::function<void(const std::string& text)>;
using LevelWatchFn = std::function<base::Result<std::string>(LevelApply apply)>;
void SetLevelWatchSource(LevelWatchFn fn);

// Raised by LogFields::Panicf after its entry is written.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
  std::string_view Message() const { return what(); }
};

// A format string together with the position of the call that passed it.
struct Fmt {
  std::string_view text;
  SourcePos loc;
  Fmt(const char* s, SourcePos l = SourcePos::current()) : text(s), loc(l) {}  // NOLINT
  Fmt(std::string_view s, SourcePos l = SourcePos::current()) : text(s), loc(l) {}  // NOLINT
  Fmt(const std::string& s, SourcePos l = SourcePos::current()) : text(s), loc(l) {}  // NOLINT
};

// The first operand of an operand-list entry, carrying the position of the call.
struct Operand {
  base::gofmt::Arg arg;
  SourcePos loc;
  template <class T>
  Operand(const T& v, SourcePos l = SourcePos::current())  // NOLINT: implicit by design
      : arg(base::gofmt::MakeArg(v)), loc(l) {}
};

namespace detail {
inline std::atomic<int> g_rank{static_cast<int>(Level::Debug)};
inline std::atomic<bool> g_initialised{false};

bool EnabledSlow(Level l);  // first call: initialises to standard output, then filters

// The gate: nothing of an entry is built unless this says yes.
inline bool Enabled(Level l) {
  if (g_initialised.load(std::memory_order_acquire)) [[likely]]
    return g_rank.load(std::memory_order_relaxed) >= static_cast<int>(l);
  return EnabledSlow(l);
}

void Emit(Level l, std::string_view msg, const SourcePos& loc);
[[noreturn]] void EmitFatal(std::string_view msg, const SourcePos& loc);
[[noreturn]] void EmitPanic(std::string_view msg, const SourcePos& loc);

// The message buffer of an entry: one per thread, reused so that an entry costs no allocation of its
// own; an entry logged while another is being formatted (from inside an operand's text) gets a fresh one.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string& text() { return *s_; }

 private:
  std::string* s_;
};

template <class... A>
void Unformatted(Level l, const Operand& first, const A&... rest) {
  if (!Enabled(l)) return;
  Scratch msg;
  const base::gofmt::Arg arr[] = {first.arg, base::gofmt::MakeArg(rest)...};
  base::gofmt::PrintListTo(msg.text(), arr);
  Emit(l, msg.text(), first.loc);
}

inline void Empty(Level l, const SourcePos& loc) {
  if (!Enabled(l)) return;
  Emit(l, "[]", loc);
}

template <class... A>
void Formatf(Level l, const Fmt& f, const A&... args) {
  if (!Enabled(l)) return;
  Scratch msg;
  base::AppendSprintf(msg.text(), f.text, args...);
  Emit(l, msg.text(), f.loc);
}

template <class... A>
void Fatal(const Fmt& f, const A&... args) {
  if (!Enabled(Level::Fatal)) return;  // at level panic a fatal entry is dropped and the process goes on
  EmitFatal(base::Sprintf(f.text, args...), f.loc);
}

template <class... A>
[[noreturn]] void PanicNow(const Fmt& f, const A&... args) {
  Enabled(Level::Panic);  // only for the automatic initialisation: panic entries are always written
  EmitPanic(base::Sprintf(f.text, args...), f.loc);
}
}  // namespace detail

// ---- package-level operations ----

template <class... A>
void Error(Operand first, const A&... rest) { detail::Unformatted(Level::Error, first, rest...); }
template <class... A>
void Warn(Operand first, const A&... rest) { detail::Unformatted(Level::Warning, first, rest...); }
template <class... A>
void Info(Operand first, const A&... rest) { detail::Unformatted(Level::Info, first, rest...); }
template <class... A>
void Debug(Operand first, const A&... rest) { detail::Unformatted(Level::Debug, first, rest...); }
inline void Error(SourcePos l = SourcePos::current()) { detail::Empty(Level::Error, l); }
inline void Warn(SourcePos l = SourcePos::current()) { detail::Empty(Level::Warning, l); }
inline void Info(SourcePos l = SourcePos::current()) { detail::Empty(Level::Info, l); }
inline void Debug(SourcePos l = SourcePos::current()) { detail::Empty(Level::Debug, l); }

template <class... A>
void Errorf(Fmt f, const A&... args) { detail::Formatf(Level::Error, f, args...); }
template <class... A>
void Infof(Fmt f, const A&... args) { detail::Formatf(Level::Info, f, args...); }
template <class... A>
void Debugf(Fmt f, const A&... args) { detail::Formatf(Level::Debug, f, args...); }
// Writes a fatal entry and ends the process with exit status 1 (no return unless the level is panic).
template <class... A>
void Fatalf(Fmt f, const A&... args) { detail::Fatal(f, args...); }

// Fields of one operation. They are accepted and deliberately not written: an entry logged through
// LogFields reads exactly like the package-level entry of the same name.
struct LogFields {
  std::string Mname;
  std::string Op;
  base::Error Status;

  template <class... A>
  void Debug(Operand first, const A&... rest) const { detail::Unformatted(Level::Debug, first, rest...); }
  template <class... A>
  void Error(Operand first, const A&... rest) const { detail::Unformatted(Level::Error, first, rest...); }
  template <class... A>
  void Info(Operand first, const A&... rest) const { detail::Unformatted(Level::Info, first, rest...); }
  template <class... A>
  void Debugf(Fmt f, const A&... args) const { detail::Formatf(Level::Debug, f, args...); }
  template <class... A>
  void Errorf(Fmt f, const A&... args) const { detail::Formatf(Level::Error, f, args...); }
  template <class... A>
  void Infof(Fmt f, const A&... args) const { detail::Formatf(Level::Info, f, args...); }
  template <class... A>
  void Warnf(Fmt f, const A&... args) const { detail::Formatf(Level::Warning, f, args...); }
  template <class... A>
  void Fatalf(Fmt f, const A&... args) const { detail::Fatal(f, args...); }
  // Always written; then throws clog::Panic carrying the message.
  template <class... A>
  [[noreturn]] void Panicf(Fmt f, const A&... args) const { detail::PanicNow(f, args...); }
};

}  // namespace clog
