/*
 * Carries requests to the local agent services over RPC, opening a fresh connection for each
 * exchange. Most public methods are thin wrappers that pick a service, a remote method and log
 * texts, then leave the work to CallOnce, which dials, logs, calls, times and closes. Methods that
 * need separate handling of dial and call failures do these steps themselves on an
 * Init...RPCClient connection. The configuration push instead visits several services in turn
 * under a time limit. Ports and dial messages come from one table indexed by Service, and an
 * optional observer is told of failed dials and finished calls.
 */
#include "relay/clients.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agentrpc/agent_config_log.hpp"
#include "gofmt/gofmt.hpp"
#include "base/peer_text.hpp"
#include "clog/clog.hpp"

namespace agentrpc {
namespace {

// The observer is optional, so both ways of reporting a failed dial, DialFailed and TellConfig,
// come through this null check.
void NoteDialFailed(CallObserver* observer, Service service) {
  if (observer != nullptr) observer->DialFailed(service);
}

// Times one call for the observer; reads the clock only when there is one.
class CallTimer {
 public:
  CallTimer(CallObserver* observer, Service service)
      : service_(service), observer_(observer),
        start_(observer_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
  // Reports the time since construction and whether the call failed. It does not run by itself on
  // destruction, so the caller has to invoke it right after the call returns.
  void Ended(const base::Error& err) const {
    if (observer_) observer_->CallEnded(service_, std::chrono::steady_clock::now() - start_, static_cast<bool>(err));
  }

 private:
  Service service_;
  // Must stay declared above start_: members are initialised in declaration order, and the
  // initialiser of start_ reads observer_. Null means nobody is measuring.
  CallObserver* observer_;
  std::chrono::steady_clock::time_point start_;
};

struct ServiceRow {
  std::string_view name;
  std::uint16_t port;
  // A format with one verb, filled with the dial error.
  const char* dial_failure;
};
// Indexed by the numeric value of Service, so the rows have to follow that enum's order. A row out
// of place would send calls to another service's port and log them under the wrong name.
constexpr ServiceRow kServices[kServiceCount] = {
    {"scanner", kScannerPort, "Error initialising scanner rpc client in agent err: %v"},
    {"recall", kRecallPort, "Error initialising recall rpc client in agent err: %v"},
    {"migration", kMigrationPort, "Error initialising migration rpc client in agent err: %v"},
    {"statusward", kStatuswardPort, "Error initialising dashboard rpc client in agent err: %v"},
    {"telemetry", kTelemetryPort, "Error initialising telemetry rpc client in agent err: %v"},
};

using Link = LocalServices::Link;

// The connection to a service, not yet told of a failure.
awaitable<base::Result<rpc::Client>> Connect(Link link, Service service) {
  // Returns the dial's awaitable without awaiting it. A failure is neither logged nor counted
  // here; Dial and CallOnce pass it to DialFailed.
  return rpc::Client::DialHTTP(link.replies, kLocalHost, kServices[static_cast<std::size_t>(service)].port, link.hosts);
}

// What every dial to a service does when it fails: the service's error line and the observer's count.
void DialFailed(Link link, Service service, const base::Error& err) {
  clog::Errorf(kServices[static_cast<std::size_t>(service)].dial_failure, err);
  NoteDialFailed(link.observer, service);
}

// Connect plus the failure report. On success the open connection belongs to the caller, who has
// to close it.
awaitable<base::Result<rpc::Client>> Dial(Link link, Service service) {
  auto client = co_await Connect(link, service);
  if (!client.ok()) DialFailed(link, service, client.error());
  co_return client;
}

// One call on a fresh connection: dial (its failure is logged as the dial functions log it and
// nothing else is), the request line, the call, the failure line; the connection is closed on every
// path. The argument and everything else live in this one frame: the wrappers over it return it
// rather than await it, so a call costs no coroutine of theirs.
template <class R, class A, class LogRequest>
awaitable<base::Result<R>> CallOnce(Link link, Service service, const char* method, A arg, LogRequest log_request,
                                    const char* failure_format) {
  auto client = co_await Connect(link, service);
  if (!client.ok()) {
    DialFailed(link, service, client.error());
    co_return client.error();
  }
  // Logged after the dial, so a service that cannot be reached leaves no request line. The const
  // view keeps the logger from changing the argument before it is sent.
  log_request(std::as_const(arg));
  R reply{};
  // Started once the connection stands, so the observer's duration covers the call and not the
  // dial.
  CallTimer timer(link.observer, service);
  base::Error err = co_await client->Call(method, arg, reply);
  timer.Ended(err);
  // Closed before the error is looked at, so success and failure both release the connection, and
  // after the timer has ended, so closing is not measured.
  client->Close();
  if (err) {
    clog::Errorf(failure_format, err);
    co_return err;
  }
  co_return reply;
}

constexpr const char* kMigrationFailure = "Error occured while communicating with Migration rpc server %v";
constexpr const char* kFileStatusRequest = "Requesting for file status from migration agent : %+v";
constexpr const char* kScannerFailurePlusV = "Error occured while communicating with scanner rpc server %+v";

template <class A>
awaitable<base::Result<RPCResp>> Migration(Link link, const char* method, A arg, const char* request_format,
                                           const char* failure_format = kMigrationFailure) {
  // The lambda copies the format pointer. This function has returned by the time the coroutine
  // logs, so a capture by reference would point at a parameter that is gone.
  return CallOnce<RPCResp>(
      link, Service::kMigration, method, std::move(arg), [request_format](const A& a) { clog::Infof(request_format, a); },
      failure_format);
}

// The configuration fan-out, one row per service in the order they are told. Its dial failures are
// logged here at info level, not by the dial functions.
struct ConfigPush {
  Service service;
  const char* dial_failure;
  const char* request;  // debug line before the call, or none
  // Filled either with the call's error text or with the "no answer" text of a timeout, so its
  // verb has to accept a string.
  const char* call_failure;
};
constexpr ConfigPush kConfigPushes[] = {
    {Service::kMigration, "Error initialising Migration rpc client in agent for UpdateAgentConfig, err : %+v",
     "Requesting for upload agent config : %+v", "Error occured while communicating with Migration rpc server %v"},
    {Service::kStatusward, "Error initialising Dashboard rpc client in agent for UpdateAgentConfig, err : %+v", nullptr,
     "Error occured while communicating with Dashboard rpc server, err : %+v"},
    {Service::kTelemetry, "Error initialising Telemetry rpc client in agent for UpdateAgentConfig, err : %+v", nullptr,
     "Error occured while communicating with telemetry rpc server %+v"},
};

// One service told of the record; its connection joins `opened`, to be closed once all have been told.
awaitable<void> TellConfig(Link link, const ConfigPush& push,
                           const AgtOstraInfo& record, RPCResp& reply, std::vector<rpc::Client>& opened) {
  // The record, reply and `opened` are references into the frame of UpdateAgentConfigRPC, which
  // waits here before it goes on, so they outlive this coroutine.
  const std::uint16_t port = kServices[static_cast<std::size_t>(push.service)].port;
  auto client = co_await rpc::Client::DialHTTP(link.replies, kLocalHost, port, link.hosts);
  // Returning normally counts as finishing in the race against the deadline, so a failed dial lets
  // the loop move straight on to the next service.
  if (!client.ok()) {
    clog::Infof(push.dial_failure, client.error());
    NoteDialFailed(link.observer, push.service);
    co_return;
  }
  if (push.request) clog::Debugf(push.request, ForLog(record));
  CallTimer timer(link.observer, push.service);
  base::Error err = co_await client->Call("Handler.UpdateAgentConfig", record, reply);
  timer.Ended(err);
  // The service's own error text: cut like any text a peer chose.
  if (err) clog::Errorf(push.call_failure, base::CapForLog(err->Error()));
  // Reached after a failed call too, so that connection is closed with the others.
  opened.push_back(std::move(*client));
}

// Whole seconds are shown as seconds, anything else as milliseconds: 5000 gives "5s", 1500 gives
// "1500ms" and 0 gives "0s".
std::string BoundText(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + "s";
  return std::to_string(bound.count()) + "ms";
}

}  // namespace

// Bundles what an exchange needs, so the helpers above work without the LocalServices object.
// `replies_` is dereferenced unchecked and must be set, whereas `observer_` may be null.
LocalServices::Link LocalServices::link() const { return {*replies_, observer_, hosts_}; }

// The view points into the constant table, so it stays valid for the life of the process. The
// value is used as an index without a range check.
std::string_view ServiceName(Service service) { return kServices[static_cast<std::size_t>(service)].name; }

awaitable<base::Result<rpc::Client>> LocalServices::InitScannerRPCClient() const { return Dial(link(), Service::kScanner); }
awaitable<base::Result<rpc::Client>> LocalServices::InitRecallRPCClient() const { return Dial(link(), Service::kRecall); }
awaitable<base::Result<rpc::Client>> LocalServices::InitMigrationRPCClient() const { return Dial(link(), Service::kMigration); }
awaitable<base::Result<rpc::Client>> LocalServices::InitStatuswardRPCClient() const { return Dial(link(), Service::kStatusward); }
awaitable<base::Result<rpc::Client>> LocalServices::InitTelemetryAgentRPCClient() const { return Dial(link(), Service::kTelemetry); }

awaitable<base::Result<RPCResp>> LocalServices::RunPolicyHandlerRPC(Pyra2AgentJob job) const {
  return Migration(link(), "Handler.RunPolicyHandler", std::move(job), "Requesting for Policy from migration with : %+v");
}

awaitable<base::Result<RPCResp>> LocalServices::TierHandlerRPC(Ostra2AgentTierOperationReqT req) const {
  return Migration(link(), "Handler.TierHandler", std::move(req), "Requesting for Tier from migration agent : %+v");
}

awaitable<base::Result<RPCResp>> LocalServices::ListVolumeHandlerRPC(Ostra2AgentListVolumeRequestT req) const {
  return Migration(link(), "Handler.ListVolumeHandler", std::move(req), "Requesting for Tier from migration agent : %+v");
}

awaitable<base::Result<RPCResp>> LocalServices::RunStatusHandlerPRC(RunInfo req) const {
  return Migration(link(), "Handler.RunStatusHandler", std::move(req),
                               "Requesting for run status from migration agent : %+v");
}

awaitable<base::Result<RPCResp>> LocalServices::FileStatusHandlerRPC(FileStatusRequestT req) const {
  return Migration(link(), "Handler.FileStatusHandler", std::move(req), kFileStatusRequest);
}

// Differs from FileStatusHandlerRPC in the remote method alone; the request line is the same, so
// the log does not tell the two apart.
awaitable<base::Result<RPCResp>> LocalServices::FileStatusHandlerSplitRPC(FileStatusRequestT req) const {
  return Migration(link(), "Handler.FileStatusHandlerSplit", std::move(req), kFileStatusRequest);
}

awaitable<base::Error> LocalServices::StopRunHandlerRPC(StopInfo req) const {
  // Awaited here, unlike in the plain wrappers, because the Result has to be reduced to its error.
  // The bool the service replies with is dropped, so success means that the call itself went
  // through.
  auto r = co_await CallOnce<bool>(
      link(), Service::kMigration, "Handler.StopRunHandler", req,
      [](const StopInfo& r) { clog::Infof("Requesting for stop form migration agent : %+v", r); }, kMigrationFailure);
  co_return r.error();
}

awaitable<base::Result<RPCResp>> LocalServices::TWVToOSTRAMigrationHandlerRPC(TWVToOSTRAMigrationRequestT req) const {
  return Migration(link(), "Handler.TWVToOSTRAMigrationHandler", std::move(req),
                               "Requesting for TWV to OSTRA migration : %+v",
                               "Error occured while communicating with Migration rpc server, err : %+v");
}

awaitable<base::Error> LocalServices::CBVAttributeRemoveHandlerRPC(CBVRemove req) const {
  auto r = co_await CallOnce<bool>(
      link(), Service::kMigration, "Handler.CBVAttributeRemoveHandler", std::move(req),
      [](const CBVRemove& r) { clog::Infof("Requesting for CBVAttributes from migration agent : %+v", r); },
      kMigrationFailure);
  co_return r.error();
}

awaitable<base::Result<RPCResp>> LocalServices::CollectorRPC(std::string root) const {
  return CallOnce<RPCResp>(
      link(), Service::kMigration, "Handler.CollectorHandler", std::move(root),
      [](const std::string& r) { clog::Infof("Requesting for Collector from migration agent : %s", r); },
      "Error occured while communicating with Migration rpc server, %+v");
}

awaitable<base::Result<RPCResp>> LocalServices::PingEpochHandlerRPC(OSTRA2agentPingEpochReq req) const {
  return Migration(link(), "Handler.PingEpochHandler", std::move(req), "Requesting for Collector from migration agent : %+v",
                               "Error occured while communicating with Migration rpc server %+v");
}

awaitable<base::Result<RPCResp>> LocalServices::GetHealthHandlerRPC(GetHealthReq req) const {
  // The request logger is empty, so a successful health request leaves no line in the log from
  // here.
  return CallOnce<RPCResp>(
      link(), Service::kStatusward, "Handler.GetHealthHandler", std::move(req), [](const GetHealthReq&) {},
      "Error occured while communicating with dashboard rpc server %v");
}

awaitable<base::Result<RPCResp>> LocalServices::GetTelemetryHandlerRPC(GetHealthReq req) const {
  return CallOnce<RPCResp>(
      link(), Service::kTelemetry, "Handler.GetTelemetryHandler", std::move(req),
      [](const GetHealthReq& r) { clog::Infof("Requesting for GetTelemetry from telemetry agent : %+v", r); },
      "Error occured while communicating with telemetry rpc server %+v");
}

awaitable<base::Result<RPCResp>> LocalServices::TelemetryOptInHandlerRPC(OptInReq req) const {
  return CallOnce<RPCResp>(
      link(), Service::kTelemetry, "Handler.TelemetryOptInHandler", std::move(req),
      [](const OptInReq& r) { clog::Infof("Requesting for OptIn change from telemetry agent : %+v", r); },
      "Error occured while communicating with telemetry rpc server : %+v");
}

awaitable<base::Result<std::string>> LocalServices::GetScannerStatus(RunStatusMonitorReq req) const {
  // The reply is a bare string and may be empty; ScannerStatusHandler turns an empty one into "not
  // running".
  return CallOnce<std::string>(
      link(), Service::kScanner, "Handler.GetRunStatusForID", std::move(req),
      [](const RunStatusMonitorReq& r) { clog::Infof("Requesting for status from scanner with runid %d", r.Runid); },
      kScannerFailurePlusV);
}

awaitable<base::Error> LocalServices::TriggerStartScanner(ScanRunConfig config) const {
  StartScannerReq req{std::move(config)};
  auto r = co_await CallOnce<bool>(
      link(), Service::kScanner, "Handler.StartScannerHandler", std::move(req),
      [](const StartScannerReq&) { clog::Infof("Triggering start scanner by sending an rpc call to scanner "); },
      kScannerFailurePlusV);
  co_return r.error();
}

// The two failure points carry different codes, and ScannerStopRunHandler relies on that: a failed
// dial gives ErrContactingAgentFailed and a 503, an error from the call gives ErrNoRunningJobs and
// a 405. Changing either code changes the HTTP status.
awaitable<pyraerr::Error> LocalServices::TriggerStopScanner(StopScannerReq req) const {
  constexpr const char* kMessage = "Error while stopping scanner from agent via Rpc call ";
  auto client = co_await InitScannerRPCClient();
  if (!client.ok()) {  // a line of its own after the dial function's
    clog::Errorf("Error initialising scanner rpc client in agent for stop scanner %v", client.error());
    co_return pyraerr::New(pyraerr::ErrContactingAgentFailed, kMessage, {client.error()});
  }
  clog::Infof("Triggering  stop scanner by sending an rpc call to scanner ");
  bool reply = false;
  CallTimer timer(observer_, Service::kScanner);
  base::Error err = co_await client->Call("Handler.StopScannerHandler", req, reply);
  timer.Ended(err);
  client->Close();
  if (err) {
    clog::Errorf("Error occured while communicating with scanner rpc server %v", err);
    co_return pyraerr::New(pyraerr::ErrNoRunningJobs, kMessage, {err});
  }
  co_return nullptr;
}

// Judges by dialling alone; no remote method is called. Only the scanner decides the result, and
// if it cannot be reached the migration service is not tried.
awaitable<pyraerr::Error> LocalServices::IsAliveRPC() const {
  auto scanner = co_await InitScannerRPCClient();
  if (!scanner.ok())
    co_return pyraerr::New(pyraerr::ErrContactingAgentFailed, "Error while initialising scanner Rpc call ",
                           {scanner.error()});
  auto migration = co_await InitMigrationRPCClient();
  if (!migration.ok())  // a line of its own after the dial function's
    clog::Errorf("Error initialising Migration rpc client in agent for IsAlive %v", migration.error());
  else
    migration->Close();
  // The scanner's connection is held while migration is dialled and is released here whichever way
  // that dial went.
  scanner->Close();
  co_return nullptr;
}

awaitable<base::Result<GetPendingTaskResp>> LocalServices::GetRecallPendingTaskCount() const {
  auto client = co_await InitRecallRPCClient();
  if (!client.ok()) {
    clog::Errorf("Error initialising recall rpc client in agent for getPendingLength %v", client.error());
    co_return client.error();
  }
  clog::Infof("Requesting for q status from recall");
  GetPendingTaskResp reply;
  CallTimer timer(observer_, Service::kRecall);
  base::Error err = co_await client->Call("Handler.GetPendingTaskCount", GetPendingTaskReq{}, reply);
  timer.Ended(err);
  if (err) clog::Errorf("Error occured while communicating with recall rpc server %v", err);
  // Closed ahead of both returns, so a failed call does not leave its connection open.
  client->Close();
  if (err) co_return err;
  co_return reply;
}

// Tells the services one after another, and the bound applies to each separately: with three rows
// and 5 seconds, the whole push can wait about 15 seconds. Nothing is returned, so failures show
// up in the log and at the observer, and one failing service does not stop the rest.
awaitable<void> LocalServices::UpdateAgentConfigRPC(AgtOstraInfo record, std::chrono::milliseconds bound) const {
  using namespace boost::asio::experimental::awaitable_operators;
  RPCResp reply;                     // one reply record takes all three answers; none is read
  std::vector<rpc::Client> opened;  // every connection stays open until the last service has answered
  for (const ConfigPush& push : kConfigPushes) {
    // A service that accepts and never answers must not hold the others (nor the agent's start-up):
    // past the bound its exchange is cancelled, which closes its connection.
    boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, bound);
    // The first side to finish cancels the other. Index 0 means TellConfig ended, whether or not
    // the service took the record; index 1 means the deadline came first.
    auto outcome = co_await (TellConfig(link(), push, record, reply, opened) || deadline.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 1) {
      const std::uint16_t port = kServices[static_cast<std::size_t>(push.service)].port;
      // The bound itself is reported as the duration of a failed call. It also covers the dial,
      // unlike the times CallTimer measures.
      if (observer_ != nullptr) observer_->CallEnded(push.service, bound, true);
      // The timeout text takes the place of the call's error in the row's own format, so a 5
      // second bound ends the line with "within 5s; skipped".
      clog::Errorf(push.call_failure, base::Sprintf("no answer from %s:%d within %s; skipped", kLocalHost, port,
                                                    BoundText(bound)));
    }
  }
  for (rpc::Client& client : opened) client.Close();
}

}  // namespace agentrpc
