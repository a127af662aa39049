// hubward's call wrappers against the local services played by Go's net/rpc (one Go server per
// fixed port): every argument must arrive field for field as the Go service expects it, and every
// reply must come back field for field; failures must read and log as callers expect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/clients.hpp"
#include "gofmt/gofmt.hpp"
#include "fixtures.hpp"
#include "go_peer.hpp"
#include "log_capture.hpp"
#include "test_runtime.hpp"

namespace {

using namespace agentrpc;
using testsupport::RunBlocking;
using testing::HasSubstr;
using testing::Not;

// Must stand before kCalls, which is built from it: globals in one file are initialised in the
// order they are declared.
runtime::MemoryBudget replies{rpc::kDefaultReplyBudget};
const LocalServices kCalls(replies);

// The wrappers take no address, so the Go peers have to sit on exactly these ports.
constexpr const char* kAll[] = {"scanner=127.0.0.1:65000", "recall=127.0.0.1:65001", "migration=127.0.0.1:65300",
                                "statusward=127.0.0.1:65301", "telemetry=127.0.0.1:65302"};

class WrappersVsGo : public testing::Test {
 protected:
  // Called by each test and not from SetUp, so that a test can start only some services or none. A
  // failed ASSERT leaves only this function, not the test that called it.
  void Start(std::vector<std::string> services = {std::begin(kAll), std::end(kAll)}) {
    peer_ = std::make_unique<interop::GoServer>(services);
    ASSERT_TRUE(peer_->ready()) << peer_->output();
  }
  // Declared before the peer, so capturing begins before any call and ends only after the Go
  // process has been stopped.
  interop::LogCapture log_;
  std::unique_ptr<interop::GoServer> peer_;
};

// The ASSERT keeps a failed result from being dereferenced and returns only from this helper, so
// the later calls of a test still run. The label in what tells which call failed.
void ExpectResp(const base::Result<RPCResp>& got, const RPCResp& want, const char* what) {
  ASSERT_TRUE(got.ok()) << what << ": " << got.error()->Error();
  EXPECT_TRUE(base::RecordsEqual(*got, want))
      << what << "\n got " << base::Sprintf("%+v", *got) << "\nwant " << base::Sprintf("%+v", want);
}

// The log line just before the first one that contains `needle` ("" when there is none).
std::string LineBefore(const std::string& text, std::string_view needle) {
  const std::size_t at = text.find(needle);
  // A needle that is not found passes npos on, and so does one on the first line, which has no
  // line before it. For "a\nb x" and the needle "x", at is 4 and end is 1, so the result is "a".
  const std::size_t end = at == std::string::npos ? at : text.rfind('\n', at);  // ends the line before
  if (end == std::string::npos) return "";
  // When the text begins with a line break, end is 0 and end - 1 would wrap round, making rfind
  // search from the end of the text. That case is kept apart and gives an empty line.
  const std::size_t prev = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  const std::size_t begin = prev == std::string::npos ? 0 : prev + 1;
  return text.substr(begin, end - begin);
}

TEST_F(WrappersVsGo, MigrationMethodsCarryEveryFieldBothWays) {
  Start();
  using fixtures::FullResp;
  using fixtures::OkResp;
  const auto fs = fixtures::FileStatus();
  ExpectResp(RunBlocking(kCalls.RunPolicyHandlerRPC(fixtures::Job())), FullResp(), "job");
  // A zero argument has nearly nothing on the wire, yet the service must still receive a complete
  // zero record; its zero reply must come back the same way.
  ExpectResp(RunBlocking(kCalls.RunPolicyHandlerRPC(Pyra2AgentJob{})), RPCResp{}, "zero job");
  ExpectResp(RunBlocking(kCalls.TierHandlerRPC({"p", "s", "", "sh", true})), OkResp(), "tier");
  ExpectResp(RunBlocking(kCalls.ListVolumeHandlerRPC({"agent-1", true, false, "/media"})), OkResp(), "list volume");
  // 1 << 40 does not fit in 32 bits, so a run id narrowed on the way would not match.
  ExpectResp(RunBlocking(kCalls.RunStatusHandlerPRC({1ull << 40, 3})), FullResp(), "run status");
  ExpectResp(RunBlocking(kCalls.FileStatusHandlerRPC(fs)),
             OkResp(), "file status");
  // The same argument as the call before but a different expected reply, which shows that the two
  // wrappers reach different methods.
  ExpectResp(RunBlocking(kCalls.FileStatusHandlerSplitRPC(fs)), FullResp(), "file status split");
  ExpectResp(RunBlocking(kCalls.FileStatusHandlerRPC({})), RPCResp{}, "zero file status");
  ExpectResp(RunBlocking(kCalls.TWVToOSTRAMigrationHandlerRPC({"p", "s", "e", 9, 0xFFFFFFFFu, 0, "daily"})), OkResp(), "twv");
  ExpectResp(RunBlocking(kCalls.CollectorRPC("/root/path")), FullResp(), "collector");
  ExpectResp(RunBlocking(kCalls.CollectorRPC("")), RPCResp{}, "empty collector root");
  ExpectResp(RunBlocking(kCalls.PingEpochHandlerRPC({"sv", "123"})), OkResp(), "ping epoch");
  // These wrappers return just an error, so null is the whole sign of success.
  EXPECT_EQ(RunBlocking(kCalls.StopRunHandlerRPC({42})), nullptr);
  EXPECT_EQ(RunBlocking(kCalls.CBVAttributeRemoveHandlerRPC({"v1"})), nullptr);

  const std::string text = log_.Text();
  // The request line prints the job in Go's %+v style, with the 64-bit and 32-bit maxima in full.
  EXPECT_THAT(text, HasSubstr("Requesting for Policy from migration with : {RunID:18446744073709551615 Instance:4294967295"));
  EXPECT_THAT(text, HasSubstr("Requesting for Collector from migration agent : /root/path"));
  EXPECT_THAT(text, HasSubstr("Requesting for stop form migration agent : {RunID:42}"));
  // No call above may have logged a failure, not even one whose reply looked right.
  EXPECT_THAT(text, Not(HasSubstr("Error occured")));
}

TEST_F(WrappersVsGo, ServiceErrorsComeBackAsTheCallsErrorAndAreLogged) {
  Start();
  auto job = fixtures::Job();
  // The Go service answers run id 13 with an error; the rest of the job stays as it expects.
  job.RunID = 13;
  auto r = RunBlocking(kCalls.RunPolicyHandlerRPC(job));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->Error(), "migration busy");
  // The type name of Go's net/rpc for an error returned by the remote method. It lets a caller
  // tell a refusal by the service from a failed connection.
  EXPECT_EQ(r.error()->TypeName(), "rpc.ServerError");

  base::Error stop = RunBlocking(kCalls.StopRunHandlerRPC({1}));  // the Go side refuses anything but 42
  ASSERT_NE(stop, nullptr);
  EXPECT_THAT(stop->Error(), HasSubstr("argument mismatch"));

  auto health = RunBlocking(kCalls.GetHealthHandlerRPC({3}));
  ASSERT_FALSE(health.ok());
  EXPECT_EQ(health.error()->Error(), "health probe failed");

  const std::string text = log_.Text();
  // The service's own text is appended to the wrapper's line, and the two lines name different
  // services, so each wrapper must log under its own name.
  EXPECT_THAT(text, HasSubstr("Error occured while communicating with Migration rpc server migration busy"));
  EXPECT_THAT(text, HasSubstr("Error occured while communicating with dashboard rpc server health probe failed"));
}

TEST_F(WrappersVsGo, HealthAndTelemetryReplies) {
  Start();
  ExpectResp(RunBlocking(kCalls.GetHealthHandlerRPC({0})), RPCResp{}, "zero health");
  ExpectResp(RunBlocking(kCalls.GetHealthHandlerRPC({1})), fixtures::FullResp(), "full health");
  // An underlying error the service sends as text keeps its text; one it sends as a structure is
  // skipped without disturbing the rest of the reply.
  auto with_text = fixtures::FullResp();
  // Only the underlying error differs from the full reply, so the comparison also shows that
  // decoding it leaves the other fields alone.
  with_text.HttpOrigErr = base::NewError("disk full");
  ExpectResp(RunBlocking(kCalls.GetHealthHandlerRPC({2})), with_text, "health with a text error");
  ExpectResp(RunBlocking(kCalls.GetHealthHandlerRPC({4})), fixtures::FullResp(), "health with a struct error");

  ExpectResp(RunBlocking(kCalls.GetTelemetryHandlerRPC({0})), fixtures::OkResp(), "telemetry");
  // This reply has its own code, 204, so it cannot be mistaken for one of the shared fixtures.
  ExpectResp(RunBlocking(kCalls.TelemetryOptInHandlerRPC({"yes"})), RPCResp{false, "", nullptr, "", 204, {}}, "opt in");
  ExpectResp(RunBlocking(kCalls.TelemetryOptInHandlerRPC({""})), RPCResp{}, "empty opt in");
  EXPECT_THAT(log_.Text(), HasSubstr("Requesting for OptIn change from telemetry agent : {OptInInfo:yes}"));
}

TEST_F(WrappersVsGo, ScannerAndRecall) {
  Start();
  auto status = RunBlocking(kCalls.GetScannerStatus({0xFFFFFFFFu}));
  ASSERT_TRUE(status.ok()) << status.error()->Error();
  EXPECT_EQ(*status, "running");
  auto empty = RunBlocking(kCalls.GetScannerStatus({0}));
  ASSERT_TRUE(empty.ok());
  // An empty status is a valid answer and must not be turned into an error.
  EXPECT_EQ(*empty, "");

  EXPECT_EQ(RunBlocking(kCalls.TriggerStartScanner(fixtures::Scan())), nullptr);
  EXPECT_EQ(RunBlocking(kCalls.TriggerStopScanner({7})), nullptr);
  auto refused = RunBlocking(kCalls.TriggerStopScanner({13}));
  ASSERT_NE(refused, nullptr);
  // The wrapper returns its own code and message and keeps the service's error as the single
  // underlying one. The size is asserted before that element is read.
  EXPECT_EQ(refused->Code(), "ErrNoRunningJobs");
  EXPECT_EQ(refused->Message(), "Error while stopping scanner from agent via Rpc call ");
  ASSERT_EQ(refused->OrigErrs().size(), 1u);
  EXPECT_EQ(refused->OrigErrs()[0]->Error(), "no running jobs");
  // With both the scanner and the migration agent up, the liveness probe reports no error.
  EXPECT_EQ(RunBlocking(kCalls.IsAliveRPC()), nullptr);

  auto pending = RunBlocking(kCalls.GetRecallPendingTaskCount());
  ASSERT_TRUE(pending.ok()) << pending.error()->Error();
  EXPECT_TRUE(base::RecordsEqual(*pending, fixtures::Pending())) << base::Sprintf("%+v", *pending);

  const std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr("Requesting for status from scanner with runid 4294967295"));
  EXPECT_THAT(text, HasSubstr("Triggering start scanner by sending an rpc call to scanner "));
  EXPECT_THAT(text, HasSubstr("Triggering  stop scanner by sending an rpc call to scanner "));
  EXPECT_THAT(text, HasSubstr("Requesting for q status from recall"));
}

TEST_F(WrappersVsGo, ConfigurationFanOutReachesAllThree) {
  Start();
  // The result is not looked at here, so the log is what shows success: the request line must be
  // there, and no line may contain "Error".
  RunBlocking(kCalls.UpdateAgentConfigRPC(fixtures::Config()));
  const std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr("Requesting for upload agent config : {Agi:{Version:-9223372036854775808"));
  EXPECT_THAT(text, Not(HasSubstr("Error")));
}

TEST_F(WrappersVsGo, UnreachableServices) {
  Start({"scanner=127.0.0.1:65000"});  // only the scanner is up
  auto r = RunBlocking(kCalls.RunPolicyHandlerRPC(fixtures::Job()));
  ASSERT_FALSE(r.ok());
  // The text has the form Go's own dialer gives, since callers and logs expect that wording.
  EXPECT_EQ(r.error()->Error(), "dial tcp 127.0.0.1:65300: connect: connection refused");

  // The scanner is enough for liveness; the migration agent's absence is only logged.
  const std::size_t before_alive = log_.Text().size();
  EXPECT_EQ(RunBlocking(kCalls.IsAliveRPC()), nullptr);
  // The dial function's line, then the probe's own.
  EXPECT_THAT(LineBefore(log_.Text().substr(before_alive), "for IsAlive"),
              HasSubstr("Error initialising migration rpc client in agent err: dial tcp 127.0.0.1:65300"));

  auto pending = RunBlocking(kCalls.GetRecallPendingTaskCount());
  ASSERT_FALSE(pending.ok());

  // Nothing listens on the ports besides the scanner's, so the fan-out can only report through the
  // log, which is checked below.
  RunBlocking(kCalls.UpdateAgentConfigRPC(fixtures::Config()));

  const std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr(
                        "Error initialising migration rpc client in agent err: dial tcp 127.0.0.1:65300: connect: "
                        "connection refused"));
  // The request line must not appear for a call that never got a connection.
  EXPECT_THAT(text, Not(HasSubstr("Requesting for Policy")));
  EXPECT_THAT(text, HasSubstr("Error initialising Migration rpc client in agent for IsAlive dial tcp 127.0.0.1:65300"));
  EXPECT_THAT(text, HasSubstr("Error initialising recall rpc client in agent for getPendingLength dial tcp"));
  EXPECT_THAT(text, HasSubstr("Error initialising Dashboard rpc client in agent for UpdateAgentConfig, err : dial tcp"));
}

// Start is not called, so no scanner listens and both wrappers fail at the dial.
TEST_F(WrappersVsGo, NoScannerAtAll) {
  auto stop = RunBlocking(kCalls.TriggerStopScanner({7}));
  ASSERT_NE(stop, nullptr);
  // The message is the same as when a running scanner refuses to stop, so the code is what tells
  // the cases apart: ErrNoRunningJobs there, ErrContactingAgentFailed here.
  EXPECT_EQ(stop->Code(), "ErrContactingAgentFailed");
  EXPECT_EQ(stop->Message(), "Error while stopping scanner from agent via Rpc call ");
  auto alive = RunBlocking(kCalls.IsAliveRPC());
  ASSERT_NE(alive, nullptr);
  EXPECT_EQ(alive->Code(), "ErrContactingAgentFailed");
  EXPECT_EQ(alive->Message(), "Error while initialising scanner Rpc call ");
  const std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr("Error initialising scanner rpc client in agent for stop scanner dial tcp"));
  // Each wrapper's own line follows the dial function's.
  EXPECT_THAT(LineBefore(text, "for stop scanner"),
              HasSubstr("Error initialising scanner rpc client in agent err: dial tcp 127.0.0.1:65000"));
}

}  // namespace
