// The logger's lines as they land in the destination, its level handling and its gate.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clog/clog.hpp"
#include "clog/clog_testing.hpp"

namespace where {
// The template brackets in the return type and the comma in the parameter must not end up in the
// logged source, where plain where::Ret is expected.
std::vector<int> Ret(const std::map<int, int>&) {
  clog::Debugf("ret");
  return {};
}
template <class T>
void Tmpl(T) {
  // Called with an int, yet the source must name the function without its template argument.
  clog::Debug("tmpl");
}
struct C {
  // Logs through a temporary LogFields, so the source must still be this method and not one of the
  // logger's own.
  void Method() const { clog::LogFields{}.Debugf("method"); }
};
}  // namespace where

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Gives an empty string if the file can't be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An error whose text counts how often it was asked for: formatting it is observable.
struct CountingError : base::ErrorBase {
  // Mutable because Error() is const and still has to count.
  mutable int calls = 0;
  std::string Error() const override {
    ++calls;
    return "counted";
  }
};

// Redirects one standard descriptor into a file for the life of the object.
class Capture {
 public:
  explicit Capture(int target) : target_(target) {
    // mkstemp writes the final name into this array, so it can't be a string literal.
    char tmpl[] = "/tmp/clog_capXXXXXX";
    int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    // Text already buffered belongs to the old target. Unflushed, it would land in the file after
    // the switch.
    std::fflush(nullptr);
    // Keeps the original open under another number, so that it can be put back later.
    saved_ = ::dup(target_);
    ::dup2(fd, target_);
    ::close(fd);
  }
  ~Capture() { Restore(); ::unlink(path_.c_str()); }
  // Ends the capture: whatever is written afterwards goes to the original descriptor again.
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    // Makes a second call harmless, as the destructor restores again after Text() has done so.
    if (saved_ < 0) return;
    // Pushes buffered output into the file while the descriptor still points there.
    std::fflush(nullptr);
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
  }
  int target_;
  int saved_ = -1;
  std::string path_;
};

class ClogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger's state belongs to the process, so level, destination and watch from an earlier
    // test would otherwise carry over.
    clog::ResetForTesting();
    char tmpl[] = "/tmp/clog_testXXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
  }
  void TearDown() override {
    // Resets first, so the logger lets go of the descriptor before it is closed.
    clog::ResetForTesting();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void Init(const char* level) { ASSERT_EQ(clog::ClogInit({fd_, level, "TEST"}), nullptr); }
  std::string Lines() { return ReadFile(path_); }
  // The line without its time pair.
  std::string Line() {
    std::string all = Lines();
    // The time changes with each run, so only its form is checked here before it is cut off.
    EXPECT_THAT(all, MatchesRegex(R"re(time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[-+][0-9]{2}:[0-9]{2})" .*)re"));
    // The time value has no space in it, so the first quote followed by a space is its end. Adding
    // 2 skips both.
    auto space = all.find("\" ");
    return space == std::string::npos ? all : all.substr(space + 2);
  }

  int fd_ = -1;
  std::string path_;
};

TEST_F(ClogTest, FileLineValuesBareOrQuoted) {
  struct Case {
    std::string msg;
    std::string want;
  };
  const Case cases[] = {
      {"abc-1.2_x/y@z^w+v", "level=info msg=abc-1.2_x/y@z^w+v\n"},
      {"a b", "level=info msg=\"a b\"\n"},
      {"ends in a line feed\n", "level=info msg=\"ends in a line feed\\n\"\n"},
      {"tab\tquote\"back\\slash", "level=info msg=\"tab\\tquote\\\"back\\\\slash\"\n"},
      {"", "level=info\n"},  // no msg pair for an empty message
  };
  for (const auto& c : cases) {
    // A reset logger and a new file for each case, so that Line() finds a single entry.
    SetUp();
    Init("info");
    clog::Infof("%s", c.msg);
    EXPECT_EQ(Line(), c.want) << c.msg;
    TearDown();
  }
}

// Calls without a format print their operands as a bracketed list, even a single one. The brackets
// then force quotes, so "x" becomes "[x]" in quotes while a formatted "e" stays bare.
TEST_F(ClogTest, OperandListAndFormattedMessages) {
  Init("info");
  clog::Info("a", 5);
  clog::Infof("x=%d", 5);
  clog::Error("x");
  clog::Errorf("%+v", base::NewError("e"));
  EXPECT_THAT(Lines(), HasSubstr("level=info msg=\"[a 5]\"\n"));
  EXPECT_THAT(Lines(), HasSubstr("level=info msg=\"x=5\"\n"));
  EXPECT_THAT(Lines(), HasSubstr("level=error msg=\"[x]\"\n"));
  EXPECT_THAT(Lines(), HasSubstr("level=error msg=e\n"));
}

TEST_F(ClogTest, SourceOnlyAtExactlyDebug) {
  Init("debug");
  // Must stay directly above the logging call, as the expected source ends in that call's line
  // number.
  const int line = __LINE__ + 1;
  clog::Debugf("here");
  EXPECT_EQ(Line(), "level=debug msg=here source=\"clog_test.cpp:{anonymous}::ClogTest_SourceOnlyAtExactlyDebug_Test::TestBody:" +
                        std::to_string(line) + "\"\n");

  // Starts a new file, so the entry with a source written above can't be found by the last check.
  // Trace lets more through than debug, yet adds no source.
  SetUp();
  Init("trace");
  clog::Debugf("here");
  clog::Info("list");
  EXPECT_THAT(Lines(), Not(HasSubstr("source=")));
}

// At debug level the source goes on entries of other levels too. The two calls must stay on
// consecutive lines, since the second is looked for at line + 1.
TEST_F(ClogTest, SourceOfOperandListAndFieldsEntries) {
  Init("debug");
  const int line = __LINE__ + 1;
  clog::Info("a", 1);
  clog::LogFields{"AGENT", "EXECUTE", base::NewError("status")}.Info("b");
  const std::string all = Lines();
  EXPECT_THAT(all, HasSubstr("clog_test.cpp:{anonymous}::ClogTest_SourceOfOperandListAndFieldsEntries_Test::TestBody:" +
                             std::to_string(line) + "\"\n"));
  EXPECT_THAT(all, HasSubstr(":" + std::to_string(line + 1) + "\"\n"));
}

TEST_F(ClogTest, SourceNamesTheQualifiedFunction) {
  Init("debug");
  where::Ret({});
  where::Tmpl(1);
  where::C{}.Method();
  const std::string all = Lines();
  // The colon after the name is part of the check: parameters or template arguments left behind
  // would break the match.
  EXPECT_THAT(all, HasSubstr("source=\"clog_test.cpp:where::Ret:"));
  EXPECT_THAT(all, HasSubstr("source=\"clog_test.cpp:where::Tmpl:"));
  EXPECT_THAT(all, HasSubstr("source=\"clog_test.cpp:where::C::Method:"));
}

// The three values given to LogFields never show up in the output, so its entries can't be told
// from those of the free functions.
TEST_F(ClogTest, LogFieldsReadLikePackageEntries) {
  Init("info");
  clog::LogFields f{"AGENT", "EXECUTE", base::NewError("status text")};
  f.Infof("one %d", 1);
  f.Warnf("two");
  f.Errorf("three");
  f.Error("four");
  const std::string all = Lines();
  EXPECT_THAT(all, Not(HasSubstr("AGENT")));
  EXPECT_THAT(all, Not(HasSubstr("EXECUTE")));
  EXPECT_THAT(all, Not(HasSubstr("status text")));
  EXPECT_THAT(all, HasSubstr("level=warning msg=two\n"));
  EXPECT_THAT(all, HasSubstr("level=error msg=\"[four]\"\n"));
}

TEST_F(ClogTest, SetLogLevelNames) {
  Init("info");
  struct Case {
    const char* name;
    clog::Level want;
    bool fails;
  };
  const Case cases[] = {{"WARNING", clog::Level::Warning, false}, {"warn", clog::Level::Warning, false},
                        {"Error", clog::Level::Error, false},    {"TRACE", clog::Level::Trace, false},
                        {"panic", clog::Level::Panic, false},    {"verbose", clog::Level::Error, true},
                        {"", clog::Level::Error, true}};
  for (const auto& c : cases) {
    // Puts the level somewhere else first, so the expected level must come from the call under
    // test and not from the row before.
    ASSERT_EQ(clog::SetLogLevel("debug"), nullptr);
    base::Error err = clog::SetLogLevel(c.name);
    EXPECT_EQ(err != nullptr, c.fails) << c.name;
    EXPECT_EQ(clog::GetLevel(), c.want) << c.name;
  }
  // Each rejected name logged the fallback at error level.
  const std::string all = Lines();
  std::size_t n = 0;
  const std::string entry = "level=error msg=\"[Set to default log level Error]\"\n";
  // Searching on from one past the last hit finds the next entry and lets the loop end.
  for (auto at = all.find(entry); at != std::string::npos; at = all.find(entry, at + 1))
    ++n;
  EXPECT_EQ(n, 2u);
}

TEST_F(ClogTest, GateBuildsNothingBelowTheLevel) {
  Init("error");
  auto counted = std::make_shared<CountingError>();
  // Shares the object with the pointer above, so its count can be read after the logger has used
  // it as an error.
  base::Error err = counted;
  clog::Warn(err);
  clog::Info("x", err);
  clog::Debug(err);
  clog::Infof("%v", err);
  clog::Debugf("%v", err);
  clog::LogFields{}.Warnf("%v", err);
  // The text was never asked for, so a suppressed entry costs no formatting. The Errorf below is
  // the counterpart, which formats exactly once.
  EXPECT_EQ(counted->calls, 0);
  EXPECT_EQ(Lines(), "");
  clog::Errorf("%v", err);
  EXPECT_EQ(counted->calls, 1);
}

TEST_F(ClogTest, PanicfWritesAndThrowsAtEveryLevel) {
  Init("panic");
  try {
    clog::LogFields{"M", "O", nullptr}.Panicf("bad %d", 7);
    // Reached only if Panicf returned, which would otherwise let the test pass unnoticed.
    FAIL() << "no exception";
  } catch (const clog::Panic& p) {
    EXPECT_EQ(p.Message(), "bad 7");
  }
  EXPECT_EQ(Line(), "level=panic msg=\"bad 7\"\n");
}

TEST_F(ClogTest, FatalfAtPanicLevelWritesNothingAndReturns) {
  Init("panic");
  // A return is expected here: an exit would end the whole test program before the checks.
  clog::Fatalf("gone %d", 1);
  clog::LogFields{}.Fatalf("gone too");
  EXPECT_EQ(Lines(), "");
}

using ClogDeathTest = ClogTest;

TEST_F(ClogDeathTest, FatalfWritesThenExitsWithStatusOne) {
  Init("error");
  // Runs in a child process, so the exit leaves the test alive. The entry is then read from the
  // file the child wrote to.
  EXPECT_EXIT(clog::Fatalf("cannot go on: %s", "reason"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Line(), "level=fatal msg=\"cannot go on: reason\"\n");
}

// No Init call comes first. Standard output has its own form: there is no time pair and simple
// values are quoted as well.
TEST_F(ClogTest, FirstCallInitialisesToStandardOutput) {
  Capture out(STDOUT_FILENO);
  const int line = __LINE__ + 1;
  clog::Info("a", 5);
  clog::Infof("");
  EXPECT_EQ(out.Text(),
            "level=\"info\" msg=\"[a 5]\" source=\"clog_test.cpp:{anonymous}::ClogTest_FirstCallInitialisesToStandardOutput_Test::TestBody:" +
                std::to_string(line) + "\"\nlevel=\"info\" source=\"clog_test.cpp:{anonymous}::ClogTest_FirstCallInitialisesToStandardOutput_Test::TestBody:" +
                std::to_string(line + 1) + "\"\n");
}

TEST_F(ClogTest, WithoutAWatchTheLevelIsDebugAndInitialisationIsRetried) {
  Init("");
  EXPECT_EQ(clog::GetLevel(), clog::Level::Debug);
  int asked = 0;
  clog::SetLevelWatchSource([&](const clog::LevelApply&) -> base::Result<std::string> {
    // Called once for each of the two log lines: a failed start is not remembered as done, and the
    // lines are written all the same.
    ++asked;
    return base::NewError("unreachable");
  });
  Capture out(STDOUT_FILENO);  // the retried initialisation has no file: standard output
  clog::Infof("one");
  clog::Infof("two");
  EXPECT_EQ(asked, 2);
  EXPECT_THAT(out.Text(), HasSubstr("level=\"info\" msg=\"two\""));
  EXPECT_EQ(Lines(), "");
}

TEST_F(ClogTest, WatchSetsTheLevelAndFollowsLaterTexts) {
  clog::LevelApply apply;
  clog::SetLevelWatchSource([&](clog::LevelApply a) -> base::Result<std::string> {
    // Kept beyond the start, because the returned text sets only the first level and later ones
    // come through this function.
    apply = std::move(a);
    return std::string("warn");
  });
  Init("");
  EXPECT_EQ(clog::GetLevel(), clog::Level::Warning);
  // Calling an empty std::function would throw, so the test stops here if no function was handed
  // over.
  ASSERT_TRUE(apply);
  apply("INFO");
  EXPECT_EQ(clog::GetLevel(), clog::Level::Info);
  apply("nonsense");  // a rejected text falls back to error
  EXPECT_EQ(clog::GetLevel(), clog::Level::Error);
  clog::Infof("not written");
  EXPECT_THAT(Lines(), HasSubstr("msg=\"[Set to default log level Error]\""));
  EXPECT_THAT(Lines(), Not(HasSubstr("not written")));
}

// A watch whose start waits on a helper that logs (a client connecting on its own thread): the
// helper's line goes out with the level in force instead of waiting for the start, which waits for it.
TEST_F(ClogTest, WatchStartThatLogsFromAnotherThreadDoesNotStall) {
  clog::SetLevelWatchSource([](const clog::LevelApply&) -> base::Result<std::string> {
    std::thread helper([] { clog::Infof("connecting"); });
    // The start can't finish before the helper's log call returns, which is exactly the circular
    // wait being tested.
    helper.join();
    return std::string("error");
  });
  Capture out(STDOUT_FILENO);
  // Runs on its own thread, so that a stall can be noticed by the time limit below.
  auto first = std::async(std::launch::async, [] { clog::Infof("first line"); });
  if (first.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "the logger's initialisation is stalled\n");
    // An ordinary return would hang, as the destructor of a future from std::async waits for its
    // thread.
    std::_Exit(1);
  }
  first.get();
  EXPECT_EQ(clog::GetLevel(), clog::Level::Error);
  EXPECT_THAT(out.Text(), HasSubstr("msg=\"connecting\""));
  EXPECT_THAT(out.Text(), Not(HasSubstr("first line")));  // written after the watch set level error
}

TEST_F(ClogTest, FailedWriteIsReportedOnStandardError) {
  // A descriptor opened only for reading makes each write fail, while initialisation with it still
  // succeeds.
  int ro = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(clog::ClogInit({ro, "info", ""}), nullptr);
  Capture err(STDERR_FILENO);
  clog::Infof("lost");
  // The caller sees no error from the lost line; the report names the destination and the system's
  // reason.
  EXPECT_EQ(err.Text(), "Failed to write to log, write /dev/null: bad file descriptor\n");
  ::close(ro);
}

}  // namespace
