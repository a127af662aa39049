// The process runner against real programs: argument passing, standard streams, exit outcomes,
// deadlines, capture bounds, descriptor hygiene, concurrency, and that no child is left unreaped.
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "test_runtime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using runtime::ProcessResult;
using runtime::ProcessSpec;

ProcessResult RunProcess(const ProcessSpec& job) { return testsupport::TestRuntime().RunProcess(job); }

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ErrText(const ProcessResult& r) { return r.error() ? r.error()->Error() : "<nil>"; }

ProcessSpec Sh(std::string script, ProcessSpec::Output output = ProcessSpec::kSeparate) {
  ProcessSpec s;
  s.program = "sh";
  s.args = {"-c", std::move(script)};
  s.output = output;
  return s;
}

class ProcessTest : public ::testing::Test {
 protected:
  // Every run must have reaped its child: this test process then has no children at all.
  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
};

TEST_F(ProcessTest, ArgumentsArePassedLiterallyWithoutAShell) {
  ProcessSpec s;
  s.program = "printf";
  s.args = {"<%s>", "two words", "'single' \"double\"", "$(id -u) `id` $HOME", "*", "", "a\\nb;|&"};
  ProcessResult r = RunProcess(s);
  ASSERT_TRUE(r.ok()) << ErrText(r);
  EXPECT_EQ(r.out, "<two words><'single' \"double\"><$(id -u) `id` $HOME><*><><a\\nb;|&>");
  EXPECT_EQ(r.err, "");
}

TEST_F(ProcessTest, Argv0DefaultsToTheProgramAsGivenAndCanBeSet) {
  ProcessSpec s;
  s.program = "cat";
  s.args = {"/proc/self/cmdline"};
  EXPECT_EQ(RunProcess(s).out, std::string("cat\0/proc/self/cmdline\0", 23));
  s.argv0 = "renamed";
  EXPECT_EQ(RunProcess(s).out, std::string("renamed\0/proc/self/cmdline\0", 27));
}

TEST_F(ProcessTest, StandardInputIsEmpty) {
  // Would hang on an inherited terminal or pipe; /dev/null gives end of file at once.
  ProcessResult r = RunProcess(Sh("if read line; then echo got; else echo eof; fi; readlink /proc/self/fd/0"));
  ASSERT_TRUE(r.ok()) << ErrText(r);
  EXPECT_EQ(r.out, "eof\n/dev/null\n");
}

TEST_F(ProcessTest, OutputModes) {
  const std::string script = "echo out1; echo err1 >&2; echo out2; echo err2 >&2";
  struct Case {
    ProcessSpec::Output mode;
    std::string out, err;
  } cases[] = {
      {ProcessSpec::kSeparate, "out1\nout2\n", "err1\nerr2\n"},
      {ProcessSpec::kCombined, "out1\nerr1\nout2\nerr2\n", ""},
      {ProcessSpec::kStdoutOnly, "out1\nout2\n", ""},
      {ProcessSpec::kDiscard, "", ""},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProcess(Sh(script, c.mode));
    EXPECT_TRUE(r.ok()) << c.mode << ": " << ErrText(r);
    EXPECT_EQ(r.out, c.out) << c.mode;
    EXPECT_EQ(r.err, c.err) << c.mode;
  }
}

TEST_F(ProcessTest, ExitOutcomes) {
  struct Case {
    std::string script;
    int exit_code, term_signal;
    std::string error;
  } cases[] = {
      {"exit 0", 0, 0, "<nil>"},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -USR1 $$", -1, SIGUSR1, "signal: user defined signal 1"},
      {"kill -RTMIN $$", -1, SIGRTMIN, "signal: signal " + std::to_string(SIGRTMIN)},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProcess(Sh(c.script));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.term_signal, c.term_signal) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
    EXPECT_EQ(ErrText(r), c.error) << c.script;
    EXPECT_EQ(r.ok(), c.error == "<nil>") << c.script;
  }
}

TEST_F(ProcessTest, StartFailures) {
  auto dir = std::filesystem::temp_directory_path() / ("proc_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "not-executable") << "#!/bin/sh\necho hi\n";
  std::ofstream(dir / "no-interpreter") << "echo hi\n";
  std::filesystem::permissions(dir / "no-interpreter", std::filesystem::perms::owner_all);
  struct Case {
    std::string program, error, type;
  } cases[] = {
      {"no-such-program-here", "exec: \"no-such-program-here\": executable file not found in $PATH", "*exec.Error"},
      {"", "exec: \"\": executable file not found in $PATH", "*exec.Error"},
      {"/nonexistent/prog", "fork/exec /nonexistent/prog: no such file or directory", "*fs.PathError"},
      {(dir / "not-executable").string(), "fork/exec " + (dir / "not-executable").string() + ": permission denied",
       "*fs.PathError"},
      {(dir / "no-interpreter").string(), "fork/exec " + (dir / "no-interpreter").string() + ": exec format error",
       "*fs.PathError"},
      {dir.string(), "fork/exec " + dir.string() + ": permission denied", "*fs.PathError"},
  };
  for (const auto& c : cases) {
    ProcessSpec s;
    s.program = c.program;
    ProcessResult r = RunProcess(s);
    ASSERT_TRUE(r.start_error) << c.program;
    EXPECT_EQ(r.start_error->Error(), c.error);
    EXPECT_EQ(r.start_error->TypeName(), c.type);
    EXPECT_EQ(ErrText(r), c.error);
    EXPECT_FALSE(r.ok());
  }
  std::filesystem::remove_all(dir);
}

// Names are looked up in the search path the runtime was given (main's PATH), never in the
// environment of this process or of the child.
TEST_F(ProcessTest, PathLookupUsesTheRuntimesPathAndRefusesRelativeEntries) {
  auto dir = std::filesystem::temp_directory_path() / ("proc_path_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "hello-tool") << "#!/bin/sh\necho hello from tool\n";
  std::filesystem::permissions(dir / "bin" / "hello-tool", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir / "bin" / "dir-tool");  // a directory is never a program
  const std::string system_dirs(runtime::kDefaultProgramPath);
  const std::string with_tools = "/nonexistent:" + (dir / "bin").string() + ":" + system_dirs;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir / "bin");  // where relative entries find the tool
  const std::string not_found = "exec: \"hello-tool\": executable file not found in $PATH";
  const std::string relative = "exec: \"hello-tool\": cannot run executable found relative to current directory";
  struct Case {
    const char* name;
    std::string program_path;
    std::string error;  // empty: runs
  } cases[] = {
      {"found in a later entry", with_tools, ""},
      {"not in the system's directories", system_dirs, not_found},
      {"a relative entry", ".:" + system_dirs, relative},
      {"an empty entry is the working directory", ":" + system_dirs, relative},
      {"an empty path (PATH unset) is the working directory", "", relative},
  };
  // This process's own PATH plays no part: it names the tool's directory in every case.
  const char* own = std::getenv("PATH");
  const std::string own_path = own ? own : "";
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt({.threads = 1, .program_path = c.program_path});
    ProcessSpec s;
    s.program = "hello-tool";
    s.env = std::map<std::string, std::string>{{"PATH", "/nowhere"}};  // nor does the child's
    ProcessResult r = rt.RunProcess(s);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << ErrText(r);
      EXPECT_EQ(r.out, "hello from tool\n");
    } else {
      ASSERT_TRUE(r.start_error);
      EXPECT_EQ(r.start_error->Error(), c.error);
    }
  }
  ::setenv("PATH", own_path.c_str(), 1);
  std::string path;
  base::Error dir_tool = runtime::LookPath("dir-tool", with_tools, path);
  ASSERT_TRUE(dir_tool);
  EXPECT_EQ(dir_tool->Error(), "exec: \"dir-tool\": executable file not found in $PATH");

  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);
}

TEST_F(ProcessTest, EnvironmentIsInheritedOrReplaced) {
  ::setenv("PROC_TEST_MARK", "inherited value", 1);
  ProcessSpec s;
  s.program = "env";
  EXPECT_THAT(RunProcess(s).out, ::testing::HasSubstr("PROC_TEST_MARK=inherited value\n"));
  s.env = std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}};
  EXPECT_EQ(RunProcess(s).out, "A=1\nB=two words\n");
  s.env = std::map<std::string, std::string>{};
  EXPECT_EQ(RunProcess(s).out, "");
  ::unsetenv("PROC_TEST_MARK");
}

TEST_F(ProcessTest, ChildGetsOnlyItsStandardDescriptors) {
  // A descriptor opened without close-on-exec, as a careless library in another thread might.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ProcessSpec s;
  s.program = "ls";
  s.args = {"-1", "/proc/self/fd"};  // ls itself holds one descriptor for the listing: 3
  ProcessResult r = RunProcess(s);
  ::close(leaky);
  ASSERT_TRUE(r.ok()) << ErrText(r);
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsInItsOwnGroup) {
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // The child reads its own status: a shell in between would show its own mask, which it changes
  // around every fork.
  ProcessSpec job;
  job.program = "sed";
  job.args = {"-n", "/^[0-9]/p; s/^SigBlk:\t//p; s/^SigIgn:\t//p", "/proc/self/status", "/proc/self/stat"};
  ProcessResult r = RunProcess(job);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.ok()) << ErrText(r);
  std::istringstream lines(r.out);
  std::string blocked, ignored, pid, comm, state, ppid, pgid;
  lines >> blocked >> ignored >> pid >> comm >> state >> ppid >> pgid;
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(pgid, pid);
}

TEST_F(ProcessTest, DeadlineKillsTheChildAndItsGroupAndReaps) {
  struct Case {
    std::string script;
    int exit_code, term_signal;
    std::string error;
  } cases[] = {
      {"echo started; exec sleep 10.123", -1, SIGKILL, "signal: killed"},
      // A background grandchild that holds the output pipe is killed with the group.
      {"echo started; sleep 10.123 & wait", -1, SIGKILL, "signal: killed"},
      // The program itself is done but its grandchild keeps the pipe open past the deadline.
      {"echo started; sleep 10.123 &", 0, 0, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    ProcessSpec s = Sh(c.script);
    s.deadline = 300ms;
    auto t0 = Clock::now();
    ProcessResult r = RunProcess(s);
    EXPECT_LT(Clock::now() - t0, 5s) << c.script;
    EXPECT_TRUE(r.timed_out) << c.script;
    EXPECT_EQ(r.out, "started\n") << c.script;  // what came before the deadline is kept
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.term_signal, c.term_signal) << c.script;
    EXPECT_EQ(ErrText(r), c.error) << c.script;
  }
  // The killed groups are gone: none of those sleeps survives (the pattern does not match itself).
  ProcessResult ps = RunProcess(Sh("exec pgrep -a -f 'sleep 1[0][.]123'"));
  EXPECT_EQ(ps.out, "");
}

// The pids of the test's marked sleeps still running (zombies have no command line to match).
std::vector<pid_t> MarkedSleeps() {
  ProcessResult ps = RunProcess(Sh("exec pgrep -f 'sleep 11[.]5'"));
  std::vector<pid_t> pids;
  std::istringstream in(ps.out);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// A contained run takes along whatever it left running, however that left: out of its group and
// session, after it exited with its output closed, through a double fork. Without containment the
// same scripts leave their processes behind.
TEST_F(ProcessTest, ContainedRunTakesWhatItLeftRunningAlong) {
  struct Case {
    const char* name;
    std::string script;
    bool until_deadline;  // the run ends at its deadline, not at the program's exit
  } cases[] = {
      {"left its group and session, run cut at the deadline", "setsid sh -c 'exec sleep 11.5' & sleep 11.5", true},
      {"children with no output left after an exit 0",
       "for i in 1 2 3 4 5 6 7 8; do sleep 11.5 >/dev/null 2>&1 & done; exit 0", false},
      {"a double fork out of the session, then exit 0", "(setsid sh -c 'exec sleep 11.5' >/dev/null 2>&1 &); exit 0",
       false},
  };
  for (const Case& c : cases) {
    for (bool contain : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (contain ? ", contained" : ", not contained"));
      ProcessSpec s = Sh(c.script);
      s.deadline = c.until_deadline ? 400ms : 5s;
      s.contain = contain;
      const auto t0 = Clock::now();
      ProcessResult r = RunProcess(s);
      EXPECT_LT(Clock::now() - t0, 5s);
      EXPECT_EQ(r.timed_out, c.until_deadline);
      std::vector<pid_t> left = MarkedSleeps();
      if (contain) {
        EXPECT_TRUE(left.empty()) << left.size() << " left";
      } else {
        EXPECT_FALSE(left.empty());
      }
      for (pid_t pid : left) ::kill(pid, SIGKILL);  // the control's leftovers, by their ids
    }
  }
}

TEST_F(ProcessTest, DeadlineNotReachedLeavesTheRunAlone) {
  ProcessSpec s = Sh("echo quick; exit 2");
  s.deadline = 10s;
  auto t0 = Clock::now();
  ProcessResult r = RunProcess(s);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "quick\n");
  EXPECT_EQ(r.exit_code, 2);
}

TEST_F(ProcessTest, RunEndsAtExitAndEndOfOutputWhicheverComesLast) {
  // Closes its output early and goes on running: the exit status still counts.
  ProcessResult r = RunProcess(Sh("echo early; exec >&- 2>&-; sleep 0.3; exit 4"));
  EXPECT_EQ(r.out, "early\n");
  EXPECT_EQ(r.exit_code, 4);
  // Exits while a grandchild still writes: its late output is collected too.
  r = RunProcess(Sh("(sleep 0.3; echo late) & echo early"));
  EXPECT_TRUE(r.ok()) << ErrText(r);
  EXPECT_EQ(r.out, "early\nlate\n");
}

TEST_F(ProcessTest, CaptureIsBoundedPerStream) {
  const std::size_t over = runtime::kMaxCapturedOutput + 3 * 1024 * 1024;
  const std::string n = std::to_string(over);
  ProcessResult r = RunProcess(Sh("head -c " + n + " /dev/zero; head -c " + n + " /dev/zero >&2; echo done >&2"));
  ASSERT_TRUE(r.ok()) << ErrText(r);  // the child was never stuck on a full pipe
  EXPECT_EQ(r.out.size(), runtime::kMaxCapturedOutput);
  EXPECT_EQ(r.err.size(), runtime::kMaxCapturedOutput);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_TRUE(r.err_truncated);

  r = RunProcess(Sh("head -c " + std::to_string(runtime::kMaxCapturedOutput) + " /dev/zero"));
  EXPECT_EQ(r.out.size(), runtime::kMaxCapturedOutput);
  EXPECT_FALSE(r.out_truncated);

  // A caller's smaller cap.
  ProcessSpec small = Sh("head -c 5000 /dev/zero");
  small.max_output = 4096;
  r = RunProcess(small);
  EXPECT_EQ(r.out.size(), 4096u);
  EXPECT_TRUE(r.out_truncated);
}

TEST_F(ProcessTest, ManyAsyncRunsAtOnceOnAThreadPool) {
  constexpr int kRuns = 40;
  runtime::ChildProcesses runner{std::string(runtime::kDefaultProgramPath)};
  boost::asio::io_context ctx;
  std::vector<ProcessResult> results(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    ProcessSpec s = Sh("sleep 1; echo $0; echo e$0 >&2; exit $(($0 % 7))");
    s.args.push_back(std::to_string(i));
    if (i % 10 == 9) {  // a few of them hit their deadline meanwhile
      s.args[1] = "echo $0; exec sleep 30";
      s.deadline = 1500ms;
    }
    boost::asio::co_spawn(ctx, runner.Run(std::move(s)),
                          [&results, i](std::exception_ptr e, ProcessResult r) {
                            ASSERT_FALSE(e);
                            results[i] = std::move(r);
                          });
  }
  auto t0 = Clock::now();
  std::thread helper([&] { ctx.run(); });
  ctx.run();
  helper.join();
  // One after another this would take over 40 s; overlapping it takes a little over one.
  EXPECT_LT(Clock::now() - t0, 15s);
  for (int i = 0; i < kRuns; ++i) {
    const ProcessResult& r = results[i];
    EXPECT_EQ(r.out, std::to_string(i) + "\n") << i;
    if (i % 10 == 9) {
      EXPECT_TRUE(r.timed_out) << i;
      EXPECT_EQ(r.term_signal, SIGKILL) << i;
    } else {
      EXPECT_EQ(r.err, "e" + std::to_string(i) + "\n") << i;
      EXPECT_EQ(r.exit_code, i % 7) << i;
      EXPECT_FALSE(r.timed_out) << i;
    }
  }
}

TEST_F(ProcessTest, AbandonedAsyncRunKillsAndReapsItsChild) {
  bool finished = false;
  {
    // Destroying the io_context with the run still pending destroys the coroutine frame.
    boost::asio::io_context inner;
    runtime::ChildProcesses runner{std::string(runtime::kDefaultProgramPath)};
    boost::asio::co_spawn(inner, runner.Run(Sh("exec sleep 30")), [&](std::exception_ptr, ProcessResult) {
      finished = true;
    });
    inner.run_for(200ms);
  }
  EXPECT_FALSE(finished);
  // TearDown checks that no child is left.
}

}  // namespace
