// Child processes: posix_spawn with an explicit descriptor set, pipes and the child's pidfd watched by
// Asio, SIGKILL to the process group at the deadline.
#include "runtime/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/stdlog.hpp"

extern char** environ;

namespace runtime {

using base::Error;
using base::ErrnoText;
using base::NewTypedError;
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

std::string_view SignalName(int sig) {
  static constexpr std::string_view kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return {};
}

// Double-quoted with backslash escapes, enough for program names in error texts.
std::string QuoteName(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') q += {'\\', static_cast<char>(c)};
    else if (c < 0x20 || c == 0x7f) q += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    else q += static_cast<char>(c);
  }
  return q + "\"";
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose ends are above the standard descriptors, so the child's dup2 onto
// 0..2 never collides with them even when this process runs with a standard descriptor closed.
Error MakePipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return NewTypedError("pipe2: " + ErrnoText(errno), "*os.SyscallError");
  Fd ends[2] = {Fd(p[0]), Fd(p[1])};
  for (Fd& e : ends) {
    if (e.get() > 2) continue;
    int moved = ::fcntl(e.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return NewTypedError("fcntl: " + ErrnoText(errno), "*os.SyscallError");
    e = Fd(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return {};
}

struct Child {
  pid_t pid = -1;
  Fd out, err;  // parent's read ends, when captured
};

struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// "VORLIN_RUN=<our pid>.<32 random hex digits>": unique to one run among the processes of this host
// without a count kept across runs (128 random bits do not repeat among the runs of one process).
std::string NewRunMark() {
  std::array<unsigned char, 16> bits{};
  std::size_t have = 0;
  while (have < bits.size()) {
    const ssize_t n = ::getrandom(bits.data() + have, bits.size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  std::string mark = std::string(kRunMarkName) + "=" + std::to_string(::getpid()) + ".";
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bits) {
    mark += kHex[b >> 4];
    mark += kHex[b & 0xf];
  }
  return mark;
}

// True when the process's environment (as /proc shows it) holds `mark` as one whole entry.
bool CarriesMark(const std::string& pid, std::string_view mark) {
  Fd fd(::open(("/proc/" + pid + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  // The mark is appended last but a descendant may reorder its environment: read all of it, in
  // pieces, up to a bound no real environment reaches.
  constexpr std::size_t kMaxEnviron = 4u << 20;
  std::string env;
  std::array<char, 16384> chunk;
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    env.append(chunk.data(), static_cast<std::size_t>(n));
    if (env.size() > kMaxEnviron) break;
  }
  for (std::size_t at = 0; (at = env.find(mark, at)) != std::string::npos; at += mark.size()) {
    const bool starts = at == 0 || env[at - 1] == '\0';
    const bool ends = at + mark.size() == env.size() || env[at + mark.size()] == '\0';
    if (starts && ends) return true;
  }
  return false;
}

// Kills every process carrying the run's mark, again until a look finds none (one may have forked
// while the last look went by).
void KillMarked(std::string_view mark) {
  const std::string self = std::to_string(::getpid());
  for (int round = 0; round < 8; ++round) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return;
    int found = 0;
    while (dirent* e = ::readdir(proc.get())) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9' || self == e->d_name) continue;
      if (!CarriesMark(e->d_name, mark)) continue;
      ::kill(static_cast<pid_t>(std::atoi(e->d_name)), SIGKILL);
      ++found;
    }
    if (found == 0) return;
  }
}

Error Spawn(const ProcessSpec& job, std::string_view program_path, Child& child, const std::string& mark) {
  std::string path;
  if (Error e = LookPath(job.program, program_path, path)) return e;

  using O = ProcessSpec::Output;
  const bool capture_out = job.output != O::kDiscard;
  const bool capture_err = job.output == O::kSeparate;
  Fd out_w, err_w;
  if (capture_out)
    if (Error e = MakePipe(child.out, out_w)) return e;
  if (capture_err)
    if (Error e = MakePipe(child.err, err_w)) return e;

  SpawnAttrs sa;
  auto* fa = &sa.actions;
  posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture_out) posix_spawn_file_actions_adddup2(fa, out_w.get(), 1);
  else posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  if (capture_err) posix_spawn_file_actions_adddup2(fa, err_w.get(), 2);
  else if (job.output == O::kCombined) posix_spawn_file_actions_adddup2(fa, out_w.get(), 2);
  else posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors opened by other threads without O_CLOEXEC must not leak either.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);

  // Own process group (so a deadline kill reaches grandchildren), no inherited ignored signals
  // (an agent ignoring SIGPIPE must not pass that on), no blocked signals.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);

  std::vector<std::string> argv_s;
  argv_s.push_back(job.argv0.value_or(job.program));
  argv_s.insert(argv_s.end(), job.args.begin(), job.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  std::vector<char*> envp;
  char** env = environ;
  if (job.env) {
    for (const auto& [k, v] : *job.env) env_s.push_back(k + "=" + v);
  } else if (!mark.empty()) {
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  }
  if (!mark.empty()) {
    const std::string name = std::string(kRunMarkName) + "=";
    std::erase_if(env_s, [&name](const std::string& e) { return e.starts_with(name); });
    env_s.push_back(mark);
  }
  if (job.env || !mark.empty()) {
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  int rc = ::posix_spawn(&child.pid, path.c_str(), fa, &sa.attr, argv.data(), env);
  if (rc != 0) {
    child.out.reset();
    child.err.reset();
    child.pid = -1;
    return NewTypedError("fork/exec " + path + ": " + ErrnoText(rc), "*fs.PathError");
  }
  return {};
}

// Kills and reaps a child that a run abandons on an unexpected path (an exception, the awaiting
// coroutine being cancelled), so no zombie and no orphaned group is left behind.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  void Reaped() { pid_ = -1; }

 private:
  pid_t pid_;
};

// Reads a pipe to its end, keeping at most `cap` bytes.
awaitable<void> Drain(asio::posix::stream_descriptor& sd, std::string& buf, bool& truncated, std::size_t cap) {
  if (!sd.is_open()) co_return;
  std::array<char, 16384> chunk;
  for (;;) {
    auto [ec, n] = co_await sd.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (n > 0) {
      std::size_t room = cap - std::min(cap, buf.size());
      buf.append(chunk.data(), std::min(n, room));
      if (n > room) truncated = true;
    }
    if (ec) co_return;  // end of file, or cancelled at the deadline
  }
}

// Completes once the child has exited (it stays a zombie, so its pid and process group stay ours
// until it is reaped).
awaitable<void> AwaitExit(asio::posix::stream_descriptor& pidfd, pid_t pid) {
  if (pidfd.is_open()) {
    co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(use_awaitable));
    co_return;
  }
  // Kernels without pidfd_open: poll without reaping.
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) co_return;
    if (si.si_pid == pid) co_return;
    t.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await t.async_wait(asio::as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

awaitable<ProcessResult> RunOnStrand(ProcessSpec job, std::string_view program_path) {
  using namespace asio::experimental::awaitable_operators;
  ProcessResult r;
  Child child;
  const std::string mark = job.contain ? NewRunMark() : std::string();
  if (Error e = Spawn(job, program_path, child, mark)) {
    r.start_error = e;
    co_return r;
  }
  ChildGuard guard(child.pid);
  auto ex = co_await asio::this_coro::executor;

  asio::posix::stream_descriptor out(ex), err(ex), pidfd(ex);
  if (child.out.get() >= 0) out.assign(child.out.release());
  if (child.err.get() >= 0) err.assign(child.err.release());
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  if (pfd >= 0) {
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    pidfd.assign(pfd);
  }

  auto whole_run = [&]() -> awaitable<void> {
    co_await (Drain(out, r.out, r.out_truncated, job.max_output) && Drain(err, r.err, r.err_truncated, job.max_output) &&
              AwaitExit(pidfd, child.pid));
  };
  if (job.deadline) {
    asio::steady_timer timer(ex, *job.deadline);
    auto first = co_await (whole_run() || timer.async_wait(use_awaitable));
    if (first.index() == 1) {
      r.timed_out = true;
      ::kill(-child.pid, SIGKILL);  // the leader is unreaped, so the group id is still ours
      co_await AwaitExit(pidfd, child.pid);
    }
  } else {
    co_await whole_run();
  }
  if (job.contain) {
    // What the run left behind goes with it; the leader is unreaped, so the group id is still ours.
    ::kill(-child.pid, SIGKILL);
    KillMarked(mark);
  }

  int st = 0;
  pid_t w;
  while ((w = ::waitpid(child.pid, &st, 0)) < 0 && errno == EINTR) {
  }
  guard.Reaped();
  if (w < 0) {
    r.wait_error = NewTypedError("waitid: " + ErrnoText(errno), "*os.SyscallError");
  } else if (WIFEXITED(st)) {
    r.exit_code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.term_signal = WTERMSIG(st);
    r.core_dumped = WCOREDUMP(st);
  }
  co_return r;
}

}  // namespace

Error ProcessResult::error() const {
  if (start_error) return start_error;
  if (wait_error) return wait_error;
  if (term_signal != 0) {
    std::string_view name = SignalName(term_signal);
    std::string text = "signal: " + (name.empty() ? "signal " + std::to_string(term_signal) : std::string(name));
    if (core_dumped) text += " (core dumped)";
    return NewTypedError(std::move(text), "*exec.ExitError");
  }
  if (exit_code != 0) return NewTypedError("exit status " + std::to_string(exit_code), "*exec.ExitError");
  if (timed_out) return NewTypedError("context deadline exceeded", "context.deadlineExceededError");
  return {};
}

Error LookPath(const std::string& name, std::string_view program_path, std::string& path) {
  if (name.find('/') != std::string::npos) {
    path = name;
    return {};
  }
  std::string_view dirs = program_path;
  for (;;) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (!name.empty() && IsExecutableFile(candidate)) {
      // A program found through a relative PATH entry would depend on the working directory.
      if (candidate[0] != '/')
        return NewTypedError("exec: " + QuoteName(name) + ": cannot run executable found relative to current directory",
                     "*exec.Error");
      path = std::move(candidate);
      return {};
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return NewTypedError("exec: " + QuoteName(name) + ": executable file not found in $PATH", "*exec.Error");
}

awaitable<ProcessResult> ChildProcesses::Run(ProcessSpec job) {
  // One strand per run: its pipe readers and exit watch may otherwise run on several threads of a
  // pool at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, RunOnStrand(std::move(job), program_path_), use_awaitable);
}

}  // namespace runtime
