// Starts the Go net/rpc peer as a child process and stops it: serve mode runs until its standard
// input closes; client mode runs a scenario and reports on standard output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/process.hpp"
#include "test_runtime.hpp"

extern char** environ;

namespace interop {

// A running `rpcpeer serve NAME=ADDR...`; ready once constructed (or failed(), with its output).
class GoServer {
 public:
  explicit GoServer(const std::vector<std::string>& services) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{RPCPEER_PATH, "serve"};
    args.insert(args.end(), services.begin(), services.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, RPCPEER_PATH, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    char c;
    while (read(out[0], &c, 1) == 1) {
      output_ += c;
      if (output_.ends_with("READY\n")) {
        ready_ = true;
        break;
      }
    }
    close(out[0]);
  }
  ~GoServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  GoServer(const GoServer&) = delete;
  GoServer& operator=(const GoServer&) = delete;

  bool ready() const { return ready_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
  std::string output_;
};

// Runs `rpcpeer client ADDR SCENARIO` to its end.
inline runtime::ProcessResult RunGoClient(const std::string& addr, const std::string& scenario) {
  runtime::ProcessSpec job;
  job.program = RPCPEER_PATH;
  job.args = {"client", addr, scenario};
  job.output = runtime::ProcessSpec::kCombined;
  job.deadline = std::chrono::seconds(60);
  return testsupport::TestRuntime().RunProcess(job);
}

}  // namespace interop
