// Runs a program directly (no shell) and collects how it ended and what it wrote: the agents' way of
// calling systemctl, firewall-cmd, ps, the credential tool and the health probes.
//
// The child gets: the arguments exactly as given, an empty standard input (/dev/null), its own process
// group, default signal dispositions and an empty signal mask, and no descriptor of ours besides its
// three standard ones. A program name without a slash is looked up in the runner's search path (the
// PATH the program's main read), as the peers' exec package does; the child's own PATH plays no part.
//
// Output capture is bounded: each captured stream keeps at most `max_output` bytes (kMaxCapturedOutput
// unless the caller asks for less); anything beyond is read and dropped (so the child never blocks on
// a full pipe) and `*_truncated` is set.
//
// A run ends when the child has exited and its output pipes have reached end of file (a background
// grandchild holding a pipe keeps the run open), or when the deadline passes: then the child's whole
// process group is killed with SIGKILL, the child is reaped, and `timed_out` is set. Every child is
// reaped before the call returns.
//
// A contained run (ProcessSpec::contain) takes every process started under it along when it ends,
// however it ends: the ones still in the child's group and the ones that left it (setsid, a double
// fork, a new parent). They are found by a mark in the environment the child hands down, so only a
// descendant that replaced its whole environment escapes.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace runtime {

inline constexpr std::size_t kMaxCapturedOutput = 16 * 1024 * 1024;  // per captured stream

struct ProcessSpec {
  enum Output {
    kSeparate,    // standard output into `out`, standard error into `err`
    kCombined,    // both into `out`, in order of arrival (one pipe, like CombinedOutput)
    kStdoutOnly,  // standard output into `out`, standard error discarded
    kDiscard,     // both discarded
  };

  std::string program;                 // a path, or a name looked up in the runner's search path
  std::vector<std::string> args;       // the arguments after argv[0]
  std::optional<std::string> argv0;    // argv[0]; default: `program` as given
  Output output = kSeparate;
  std::optional<std::chrono::milliseconds> deadline;
  std::size_t max_output = kMaxCapturedOutput;  // per captured stream
  std::optional<std::map<std::string, std::string>> env;  // default: inherit this process's environment
  bool contain = false;  // at the run's end, kill whatever it left running (see above)
};

// The environment variable that marks the processes of a contained run.
inline constexpr std::string_view kRunMarkName = "VORLIN_RUN";

struct ProcessResult {
  int exit_code = -1;        // the exit status, or -1 when the program did not exit normally
  int term_signal = 0;       // the signal that ended it, 0 when it exited
  bool core_dumped = false;
  bool timed_out = false;    // the deadline passed before the run was complete
  std::string out, err;
  bool out_truncated = false, err_truncated = false;
  base::Error start_error;         // set when the program could not be started (nothing else is then set)
  base::Error wait_error;          // set when the child could not be reaped (SIGCHLD ignored elsewhere, say)

  // Started, exited with status 0, within its deadline.
  bool ok() const { return !start_error && !timed_out && term_signal == 0 && exit_code == 0; }

  // Null when ok(); otherwise the failure in the peers' wording: the start or wait error
  // (`exec: "x": executable file not found in $PATH`, `fork/exec /p: permission denied`),
  // "signal: killed" (also after a deadline kill), "exit status 3", or "context deadline exceeded"
  // when the deadline passed after the program had already exited.
  base::Error error() const;
};

// The search path of a runtime whose main gave it none (tests, benchmarks): the system's usual program
// directories, so that "sh" or "systemctl" resolves the same whatever environment the test runs in.
inline constexpr std::string_view kDefaultProgramPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What runs a program for a runtime (runtime::Runtime::processes()), injected through its options like
// the clock and the sleeper: the real one starts child processes; a test's may answer as scripted.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end, awaited without blocking a thread. Any number of runs may be in
  // flight at once. (Threads outside the event loop wait for a run through Runtime::RunProcess.)
  virtual boost::asio::awaitable<ProcessResult> Run(ProcessSpec job) = 0;
};

// The real runner: child processes as described above, their pipes and pidfd watched by the awaiting
// coroutine's executor.
class ChildProcesses final : public ProcessRunner {
 public:
  // `program_path`: where names without a slash are looked up, in PATH's form (directories separated
  // by ':'; an empty entry, or an empty path, is the working directory, from which nothing is run).
  explicit ChildProcesses(std::string program_path) : program_path_(std::move(program_path)) {}
  boost::asio::awaitable<ProcessResult> Run(ProcessSpec job) override;

 private:
  const std::string program_path_;
};

// The program path a name resolves to (a lookup in `program_path` for names without a slash), or the
// peers' lookup error.
base::Error LookPath(const std::string& name, std::string_view program_path, std::string& path);

}  // namespace runtime
