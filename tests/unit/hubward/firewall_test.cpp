// The firewall step against a fake firewall-cmd that records every call's arguments and answers as
// each scenario scripts it: which commands run, in which order, with which arguments, what is logged,
// and when the process would end.
#include "firewall.hpp"
#include "agent_port.hpp"
#include "test_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Shell snippets, one per command, that the fake runs for it. In the query snippet $n is the number
// of the query (1, then 2 after an add).
struct Script {
  // The defaults answer no to both queries, so a case that changes nothing gets as far as the
  // second query and ends with status 255. A case that should succeed has to override query,
  // usually by testing $n.
  std::string zone = "echo public";
  std::string query = "echo no";
  std::string add = "echo success";
  std::string state = "echo running";
  std::string reload = "echo success";
};

// Writes a real shell script into a temporary directory of its own. The script keeps its state in
// files beside it, since each command is a new process: "calls" gets one line per invocation and
// "queries" holds the running query count.
class FakeFirewall {
 public:
  explicit FakeFirewall(const Script& s) {
    // mkdtemp fills in the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hubward-fw-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    program_ = dir_ / "firewall-cmd";
    std::ofstream f(program_);
    const std::string d = dir_.string();
    // Arguments are logged before the snippet runs, so a command that fails is still recorded.
    // Each argument gets its own brackets, which keeps the boundaries visible. Snippets are pasted
    // into the case arms as they are: an "exit 252" in one ends the whole script and becomes the
    // status the step sees. Port commands are told apart by $3, so they must arrive as zone,
    // --permanent, then the port option.
    f << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> " << d << "/calls\n"
      << "echo >> " << d << "/calls\n"
      << "case \"$1\" in\n"
      << "  --get-default-zone) " << s.zone << " ;;\n"
      << "  --state) " << s.state << " ;;\n"
      << "  --reload) " << s.reload << " ;;\n"
      << "  --zone=*)\n"
      << "    case \"$3\" in\n"
      << "      --query-port=*) n=$(cat " << d << "/queries 2>/dev/null || echo 0); n=$((n+1)); echo $n > " << d
      << "/queries; " << s.query << " ;;\n"
      << "      --add-port=*) " << s.add << " ;;\n"
      << "    esac ;;\n"
      << "esac\n";
    // Closing flushes the script and gives up the write handle; Linux refuses to execute a file
    // that is still open for writing.
    f.close();
    // A file created by ofstream has no execute bit, so it must be set before the script can be
    // run by path.
    fs::permissions(program_, fs::perms::owner_all);
  }
  // The call log goes with the directory, so calls() has to be read while the object is alive.
  ~FakeFirewall() { fs::remove_all(dir_); }

  std::string program() const { return program_.string(); }

  // If the script never ran there is no log file, the stream fails to open and the result is
  // empty. An argument containing a line feed would spread over several entries, so an untrimmed
  // zone shows up as a mismatch.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream f(dir_ / "calls");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path dir_, program_;
};

// One run of the step with everything it reaches outside itself captured.
struct Outcome {
  // Filled in by RunStep only; RunTool leaves it empty because it knows nothing of the fake's log.
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  // Empty means the step never asked for the process to end.
  std::optional<int> exit_status;
};

// A runtime whose process runner runs `program`, a real one, where the step asks for the firewall tool.
struct RuntimeRunning {
  explicit RuntimeRunning(std::string program)
      : rt({.threads = 1, .processes = std::make_shared<testsupport::ScriptedProcesses>(
                              [program = std::move(program)](const runtime::ProcessSpec& job) {
                                EXPECT_EQ(job.program, hubward::kFirewallCmd);
                                // Only the program path is replaced; the arguments stay exactly as
                                // the step built them, which is what the call log then checks.
                                runtime::ProcessSpec instead = job;
                                instead.program = program;
                                // Goes through a separate runtime, because the runner of rt is
                                // this very lambda.
                                return testsupport::TestRuntime().RunProcess(std::move(instead));
                              })}) {}
  runtime::Runtime rt;
};

Outcome RunTool(const std::string& program, const std::string& port) {
  Outcome o;
  hubward::FirewallDeps deps;
  deps.log = [&](std::string_view line) { o.logs.emplace_back(line); };
  // Records the status and returns, where a real exit would not. The step must therefore stop by
  // itself afterwards, and the 255 case shows it does by expecting no state or reload call.
  deps.end_process = [&](int status) { o.exit_status = status; };
  RuntimeRunning fake(program);
  hubward::OpenAgentPortIfNeeded(fake.rt, port, deps);
  return o;
}

// The fake has to outlive the run, and its log is copied out before its destructor deletes the
// directory.
Outcome RunStep(const Script& script, const std::string& port) {
  FakeFirewall fake(script);
  Outcome o = RunTool(fake.program(), port);
  o.calls = fake.calls();
  return o;
}

constexpr const char* kZone = "[--get-default-zone]";
// Zone "public" and port 8000 are fixed in these strings, so they fit only runs that use both.
constexpr const char* kQuery = "[--zone=public][--permanent][--query-port=8000/tcp]";
constexpr const char* kAdd = "[--zone=public][--permanent][--add-port=8000/tcp]";
constexpr const char* kState = "[--state]";
constexpr const char* kReload = "[--reload]";

struct Case {
  const char* name;
  Script script;
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  std::optional<int> exit_status;
};

// Fields a case leaves out keep the Script defaults. In a full run query 1 says no, add runs,
// query 2 says yes, then state and reload follow. Where a reply holds both "yes" and "not",
// reading it as no would end that run with 255.
TEST(OpenAgentPortIfNeeded, CommandSequencesAndMessages) {
  const std::vector<Case> cases = {
      {"already open: zone and query only",
       {.query = "echo yes"},
       {kZone, kQuery},
       {},
       {}},
      {"needs opening, firewall running",
       {.query = "if [ $n = 1 ]; then echo no; else echo yes; fi"},
       {kZone, kQuery, kAdd, kQuery, kState, kReload},
       {"Added agent port 8000 to firewall, combinedOut: success\n\n"},
       {}},
      {"needs opening, firewall not running: no reload",
       {.query = "if [ $n = 1 ]; then echo no; else echo yes; fi", .state = "echo 'not running'; exit 252"},
       {kZone, kQuery, kAdd, kQuery, kState},
       {"Added agent port 8000 to firewall, combinedOut: success\n\n"},
       {}},
      {"zone with line feeds around it is used without them",
       {.zone = "printf '\\npublic\\n\\n'", .query = "echo yes"},
       {kZone, kQuery},
       {},
       {}},
      {"zone query fails: nothing else runs",
       {.zone = "echo 'FirewallD is not running' >&2; exit 252"},
       {kZone},
       {"Failed to get default firewall zone, Error - exit status 252, Cmd output = FirewallD is not running\n. "
        "Please configure firewall manually.\n"},
       {}},
      {"query fails without output: counted open",
       {.query = "exit 1"},
       {kZone, kQuery},
       {"Error while adding port 8000, error = exit status 1, \n. Can not open agent port 8000. Configure firewall "
        "manually"},
       {}},
      {"query says neither yes nor no: counted open",
       {.query = "echo maybe"},
       {kZone, kQuery},
       {"Error while adding port 8000, error = <nil>, maybe\n\n. Can not open agent port 8000. Configure firewall "
        "manually"},
       {}},
      {"query fails but says no on standard error: not open",
       {.query = "if [ $n = 1 ]; then echo no >&2; exit 1; else echo yes; fi"},
       {kZone, kQuery, kAdd, kQuery, kState, kReload},
       {"Added agent port 8000 to firewall, combinedOut: success\n\n"},
       {}},
      {"query prints nothing and succeeds: open",
       {.query = "true"},
       {kZone, kQuery},
       {},
       {}},
      {"'not' reads as no, 'yes' wins over it",
       {.query = "if [ $n = 1 ]; then echo 'not enabled'; else echo 'yes, not before'; fi"},
       {kZone, kQuery, kAdd, kQuery, kState, kReload},
       {"Added agent port 8000 to firewall, combinedOut: success\n\n"},
       {}},
      {"add fails: start-up goes on with the port closed",
       {.add = "echo 'Error: INVALID_PORT' >&2; exit 13"},
       {kZone, kQuery, kAdd},
       {"Failed to open agent port 8000, combinedOut: Error: INVALID_PORT\n, err: exit status 13\n. Please "
        "configure firewall manually.\n"},
       {}},
      {"reload fails: logged with standard output only",
       {.query = "if [ $n = 1 ]; then echo no; else echo yes; fi",
        .reload = "echo partial; echo 'Error: COMMAND_FAILED' >&2; exit 1"},
       {kZone, kQuery, kAdd, kQuery, kState, kReload},
       {"Added agent port 8000 to firewall, combinedOut: success\n\n",
        "Failed to reload firewalld after adding  port! Error = exit status 1, Cmd output = partial\n. Please reload "
        "firewalld manually.\n"},
       {}},
      {"added but still not open: exit 255 before state and reload",
       {.query = "echo no"},
       {kZone, kQuery, kAdd, kQuery},
       {"Added agent port 8000 to firewall, combinedOut: success\n\n",
        "Port number 8000 is not updated into the firewall"},
       255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so $n starts at 1 again.
    Outcome o = RunStep(c.script, "8000");
    EXPECT_THAT(o.calls, ElementsAreArray(c.calls));
    EXPECT_THAT(o.logs, ElementsAreArray(c.logs));
    EXPECT_EQ(o.exit_status, c.exit_status);
  }
}

TEST(OpenAgentPortIfNeeded, MissingToolIsAZoneFailure) {
  // Calls RunTool directly, since RunStep would create a program that exists. The process cannot
  // even start, hence the empty command output in the message.
  Outcome o = RunTool("/nonexistent/firewall-cmd", "8000");
  EXPECT_THAT(o.logs, ElementsAre("Failed to get default firewall zone, Error - fork/exec /nonexistent/firewall-cmd: "
                                  "no such file or directory, Cmd output = . Please configure firewall manually.\n"));
  EXPECT_EQ(o.exit_status, std::nullopt);
}

// The space in the zone is the point: split into words, it would be logged as [--zone=my][zone]
// and the port option would no longer be the third argument.
TEST(OpenAgentPortIfNeeded, PortTextReachesTheToolAsOneArgument) {
  Outcome o = RunStep({.zone = "echo 'my zone'", .query = "echo yes"}, "65535");
  EXPECT_THAT(o.calls, ElementsAre(kZone, "[--zone=my zone][--permanent][--query-port=65535/tcp]"));
}

// The port is checked before any command, so not even the zone lookup may run.
TEST(OpenAgentPortIfNeeded, BadPortLeavesTheFirewallAlone) {
  for (const char* port : {"", "0", "65536", "80;reboot", "+80", " 80", "80 ", "-1", "8000/udp", "99999999999999999999"}) {
    SCOPED_TRACE(std::string("port \"") + port + "\"");
    Outcome o = RunStep({.query = "echo no"}, port);
    EXPECT_THAT(o.calls, IsEmpty());
    // Fatal, because the next line indexes the first entry.
    ASSERT_EQ(o.logs.size(), 1u);
    EXPECT_THAT(o.logs[0], ::testing::HasSubstr("is not a decimal TCP port (1 to 65535); firewall left unchanged"));
    EXPECT_EQ(o.exit_status, std::nullopt);
  }
  // The loop checks only a fragment; the complete message is pinned once here.
  Outcome o = RunStep({.query = "echo no"}, "80;reboot");
  EXPECT_THAT(o.logs, ElementsAre("Agent port \"80;reboot\" is not a decimal TCP port (1 to 65535); firewall left "
                                  "unchanged. Please configure firewall manually."));
}

TEST(IsDecimalTcpPort, Bounds) {
  // Leading zeros are accepted: "0080" is 80.
  for (const char* good : {"1", "80", "8000", "65535", "0080"}) EXPECT_TRUE(hubward::IsDecimalTcpPort(good)) << good;
  // 4294967377 is 2^32 + 81 and 18446744073709551697 is 2^64 + 81, so a parser that wrapped around
  // would take either for port 81. The last entry is a digit outside ASCII.
  for (const char* bad : {"", "0", "00", "65536", "70000", "4294967377", "18446744073709551697", "8o", "٣"})
    EXPECT_FALSE(hubward::IsDecimalTcpPort(bad)) << bad;
}

// The default logger is the plain process logger: the lines land on standard error, dated.
TEST(OpenAgentPortIfNeeded, MessagesGoToStandardErrorDated) {
  // A missing tool is the shortest way to exactly one message.
  RuntimeRunning missing("/nonexistent/firewall-cmd");
  ::testing::internal::CaptureStderr();
  // No deps are passed, so the default logger is used; capture has to be on before this call.
  hubward::OpenAgentPortIfNeeded(missing.rt, "8000");
  std::string err = ::testing::internal::GetCapturedStderr();
  // MatchesRegex must match the entire text, so output ahead of the date would fail too.
  EXPECT_THAT(err, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to get "
                                           "default firewall zone, Error - .*manually\\.\n"));
}

}  // namespace
