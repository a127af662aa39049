// The migration agent's routes: jobs, tiers, volumes, run and file status, collection, attribute
// removal, shadow-volume migration and epoch pings.
#include <charconv>
#include <optional>

#include "relay/clients.hpp"
#include "clog/clog.hpp"
#include "handlers/handlers.hpp"
#include "handlers/relay_route.hpp"
#include "handlers/reply.hpp"

namespace hubward::handlers {
namespace {

using agentrpc::RPCResp;
using pyraerr::ErrAgentFailedRequest;
using pyraerr::ErrUplAgentIncorrectJobData;

// Shared by the shadow-volume migration and epoch ping rows below.
constexpr std::string_view kUploadAgentFailed = "Error in processing the request from upload agent";

// The common answer when a call to the migration agent itself fails, as opposed to a reply in
// which the agent reports an error.
void SendMigrationUnreachable(rest::Response& res, const base::Error& err) {
  SendError(res, 503, pyraerr::ErrContactingAgentFailed, "Error while contacting migration agent via Rpc call ",
            {err});
}

// Waits for one call to the migration agent and answers from its reply.
awaitable<void> Relay(rest::Response& res, awaitable<base::Result<RPCResp>> call, Success ok) {
  // An awaitable can only be moved and is awaited once, so the call is consumed here.
  base::Result<RPCResp> r = co_await std::move(call);
  if (!r.ok()) co_return SendMigrationUnreachable(res, r.error());
  // Reached for every reply that arrived, including one with Err set; ok only chooses the form of
  // a successful answer.
  AnswerFromRPCResp(res, *r, ok);
}

// A run id as the stop path takes it: unsigned decimal digits only, at most 64 bits.
std::optional<std::uint64_t> ParseRunID(std::string_view text) {
  // The empty text needs its own test, since a search for a wrong character finds none in it.
  // Signs, spaces and trailing letters are refused: "42" passes, while "-1", " 42" and "42x" do
  // not.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // With digits alone left, this catches overflow: 18446744073709551615 is the largest id
  // accepted, and one more gives no value. Leading zeros are harmless, "007" being 7.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// Returning false means that the 400 is already written to res, so the caller must neither relay
// the request nor answer again.
bool RequirePrimary(const agentrpc::Ostra2AgentTierOperationReqT& in, rest::Response& res) {
  // Only the primary volume is required; IsDelete tells the agent whether to create or delete.
  if (!in.Primary.empty()) return true;
  clog::Errorf("Primary volume name not specified");
  SendError(res, 400, pyraerr::ErrUplAgentPrimaryVolNotSpecified, "Primary volume name not specified");
  return false;
}

// An inspect hook used for its log line alone: it returns true in every case, so it refuses
// nothing.
bool LogListVolume(const agentrpc::Ostra2AgentListVolumeRequestT& in, rest::Response&) {
  clog::Debugf("Received input request %v", in);
  return true;
}

// Serves both file status rows and, like LogListVolume, lets every request through.
bool LogFileStatus(const agentrpc::FileStatusRequestT& in, rest::Response&) {
  clog::Debugf("file Path: %s, Name: %s, Vol Name: %s", in.FilePath, in.Name, in.VolumeName);
  clog::Debugf("Request: %v", in);
  return true;
}

// The migration agent's routes of the common shape, one row each.
constexpr BadBody kBadFileStatus{.code = ErrAgentFailedRequest,
                                 .message = "Could not unmarshal file status request from OSTRA %v", .log = true,
                                 .cause = true};

// The only row in this table whose inspect hook can refuse a decoded request: one without a
// primary volume is answered before the agent is called.
constexpr RelayRoute<agentrpc::Ostra2AgentTierOperationReqT> kTier{
    .bad = {.code = ErrAgentFailedRequest,
            .message = "Could not unmarshal tier operation request from OSTRA with error %v", .log = true,
            .cause = true},
    .call = &agentrpc::LocalServices::TierHandlerRPC, .ok = Success::kBody200, .unreachable = SendMigrationUnreachable,
    .inspect = RequirePrimary};
constexpr RelayRoute<agentrpc::Ostra2AgentListVolumeRequestT> kListVolume{
    .bad = {.code = ErrAgentFailedRequest, .message = "Could not unmarshal list volume operation request from OSTRA",
            .log = true, .cause = true},
    .call = &agentrpc::LocalServices::ListVolumeHandlerRPC, .ok = Success::kBody200, .unreachable = SendMigrationUnreachable,
    .inspect = LogListVolume};
// This row and the next differ only in the RPC they call; a change to how one decodes, logs or
// answers probably belongs in both.
constexpr RelayRoute<agentrpc::FileStatusRequestT> kFileStatus{
    .bad = kBadFileStatus, .call = &agentrpc::LocalServices::FileStatusHandlerRPC, .ok = Success::kBody200,
    .unreachable = SendMigrationUnreachable, .inspect = LogFileStatus};
constexpr RelayRoute<agentrpc::FileStatusRequestT> kFileStatusSplit{
    .bad = kBadFileStatus, .call = &agentrpc::LocalServices::FileStatusHandlerSplitRPC, .ok = Success::kBody200,
    .unreachable = SendMigrationUnreachable, .inspect = LogFileStatus};
// Chooses kBodyServiceStatus, where the rows above use kBody200: the reply's body is sent with the
// status the service gave instead of a fixed 200.
constexpr RelayRoute<agentrpc::TWVToOSTRAMigrationRequestT> kTWVToOSTRAMigration{
    .bad = {.code = ErrAgentFailedRequest, .message = "Could not unmarshal twv migration request from OSTRA %v",
            .log = true, .cause = true},
    .call = &agentrpc::LocalServices::TWVToOSTRAMigrationHandlerRPC, .ok = Success::kBodyServiceStatus,
    .unreachable = SendMigrationUnreachable, .failure_log = kUploadAgentFailed};
// Chooses kEmptyServiceStatus: success is told by the service's status alone, without a body.
constexpr RelayRoute<agentrpc::OSTRA2agentPingEpochReq> kPingEpoch{
    .bad = {.code = ErrAgentFailedRequest, .message = "Could not unmarshal ping epoch request from OSTRA %v",
            .log = true, .cause = true},
    .call = &agentrpc::LocalServices::PingEpochHandlerRPC, .ok = Success::kEmptyServiceStatus,
    .unreachable = SendMigrationUnreachable, .failure_log = kUploadAgentFailed};

}  // namespace

// Takes its input from the form value "root" rather than a JSON body, and reports a missing path
// or an agent error as plain text. It therefore uses neither Serve nor Relay, whose errors go out
// through the common reply helpers.
awaitable<void> Collector(LocalServices services, const rest::Request& req, rest::Response& res) {
  std::string root = rest::FormValue(req, "root");
  if (root.empty()) co_return SendPlain(res, 400, "Please specify a path");
  base::Result<RPCResp> r = co_await services.CollectorRPC(root);
  if (!r.ok()) co_return SendMigrationUnreachable(res, r.error());
  // The agent was reached but refused: its status, passed through ServiceStatus, goes out with its
  // message as plain text.
  if (r->Err) co_return SendPlain(res, ServiceStatus(r->HttpRespCode), r->HttpErrorMessage);
  // Success is a 201 with an empty body, not the 200 of the other routes here.
  SendBody(res, 201, {});
}

// One route with two uses: a stop taken from the form values "stop" and "runid", or a job taken
// from the JSON body. The stop is decided first and returns on every path, so a stop request can
// never start a job.
awaitable<void> RunPolicyHandler(LocalServices services, const rest::Request& req, rest::Response& res) {
  // Any non-empty "stop" ("false" included) asks for a stop; the body is then not read.
  if (!rest::FormValue(req, "stop").empty()) {
    // With stop=false and runid=42 this asks for run 42 to be stopped. An empty or malformed runid
    // is a 400, and the agent is not called.
    std::optional<std::uint64_t> run_id = ParseRunID(rest::FormValue(req, "runid"));
    if (!run_id) co_return SendError(res, 400, ErrUplAgentIncorrectJobData, "Incorrect job data");
    // The stop call yields only an error or nothing, with no reply to relay, so the 200 below says
    // that the call went through and no more.
    if (base::Error err = co_await services.StopRunHandlerRPC({*run_id}))
      co_return SendMigrationUnreachable(res, err);
    co_return SendBody(res, 200, {});
  }
  agentrpc::Pyra2AgentJob job;
  // A true result means the 400 has been written; nothing may be sent after it.
  if (DecodeOr400(req, res, job,
                  {.code = ErrUplAgentIncorrectJobData, .message = "Error decoding policy request", .cause = true}))
    co_return;
  // Logged before the job is moved into the call on the next line.
  clog::Infof("Running job %+v ", job);
  co_await Relay(res, services.RunPolicyHandlerRPC(std::move(job)), Success::kEmpty200);
}

// Only hands its arguments to Serve with the row for this route, like the other one-line handlers
// below; req and res must outlive the awaitable it returns.
awaitable<void> TierHandler(LocalServices services, const rest::Request& req, rest::Response& res) {
  return Serve(kTier, services, req, res);
}

awaitable<void> ListVolumeHandler(LocalServices services, const rest::Request& req, rest::Response& res) {
  return Serve(kListVolume, services, req, res);
}

// Makes the same RPC as the stop branch of RunPolicyHandler, but takes the run from the JSON body,
// so the digits check of ParseRunID plays no part here.
awaitable<void> StopRunHandler(LocalServices services, const rest::Request& req, rest::Response& res) {
  agentrpc::StopInfo in;
  if (DecodeOr400(req, res, in,
                  {.code = ErrUplAgentIncorrectJobData, .message = "Could not get run id from job stop request"}))
    co_return;
  if (base::Error err = co_await services.StopRunHandlerRPC(in)) co_return SendMigrationUnreachable(res, err);
  SendBody(res, 200, {});
}

// Written out instead of using Relay because an error reported by the agent must be answered
// without a body, which AnswerFromRPCResp is not asked to do here.
awaitable<void> RunStatusHandler(LocalServices services, const rest::Request& req, rest::Response& res) {
  agentrpc::RunInfo in;
  if (DecodeOr400(req, res, in,
                  {.code = ErrUplAgentIncorrectJobData,
                   .message = "Could not get run id and instance from run status request"}))
    co_return;
  base::Result<RPCResp> r = co_await services.RunStatusHandlerPRC(in);
  if (!r.ok()) co_return SendMigrationUnreachable(res, r.error());
  // A failed status query answers with the agent's status alone, no error body.
  if (r->Err) co_return SendBody(res, ServiceStatus(r->HttpRespCode), {});
  // Err is known to be false by now, so this is the success answer: the agent's data with a 200.
  AnswerFromRPCResp(res, *r, Success::kBody200);
}

awaitable<void> FileStatusHandler(LocalServices services, const rest::Request& req, rest::Response& res) {
  return Serve(kFileStatus, services, req, res);
}

awaitable<void> FileStatusHandlerSplit(LocalServices services, const rest::Request& req, rest::Response& res) {
  return Serve(kFileStatusSplit, services, req, res);
}

awaitable<void> TWVToOSTRAMigrationHandler(LocalServices services, const rest::Request& req, rest::Response& res) {
  return Serve(kTWVToOSTRAMigration, services, req, res);
}

// As with the stop call, the RPC brings back no reply record: either the call failed, giving a
// 503, or the answer is an empty 200.
awaitable<void> CBVAttributeRemoveHandler(LocalServices services, const rest::Request& req, rest::Response& res) {
  agentrpc::CBVRemove in;
  if (DecodeOr400(req, res, in,
                  {.code = ErrUplAgentIncorrectJobData, .message = "Could not get volume from remove cbv request"}))
    co_return;
  if (base::Error err = co_await services.CBVAttributeRemoveHandlerRPC(std::move(in)))
    co_return SendMigrationUnreachable(res, err);
  SendBody(res, 200, {});
}

awaitable<void> PingEpochHandler(LocalServices services, const rest::Request& req, rest::Response& res) {
  return Serve(kPingEpoch, services, req, res);
}

}  // namespace hubward::handlers
