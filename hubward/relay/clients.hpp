// hubward's side of the loopback RPC: one dial function per local service and one wrapper per remote
// method. Every wrapper dials afresh, makes one call, and closes the connection before it returns;
// nothing is pooled or kept between calls, and no call has a deadline. Each writes the log lines its
// callers' operators expect (request line before the call, failure line after a failed call; a
// failed dial logs only the dial function's line).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agentrpc/agent_config.hpp"
#include "agentrpc/health_records.hpp"
#include "agentrpc/relay_records.hpp"
#include "agentrpc/rpcresp.hpp"
#include "agentrpc/scanner_records.hpp"
#include "base/result.hpp"
#include "pyraerr/pyraerr.hpp"
#include "rpc/client.hpp"
#include "runtime/memory_budget.hpp"

namespace agentrpc {

using boost::asio::awaitable;

inline constexpr const char* kLocalHost = "localhost";
inline constexpr std::uint16_t kScannerPort = 65000;
inline constexpr std::uint16_t kRecallPort = 65001;
inline constexpr std::uint16_t kMigrationPort = 65300;
inline constexpr std::uint16_t kStatuswardPort = 65301;
inline constexpr std::uint16_t kTelemetryPort = 65302;

// The local services by fixed names, the only names a counter of their calls may carry.
enum class Service : std::uint8_t { kScanner, kRecall, kMigration, kStatusward, kTelemetry };
inline constexpr std::size_t kServiceCount = 5;
std::string_view ServiceName(Service service);  // "scanner", "recall", "migration", "statusward", "telemetry"

// Told of every dial that failed and every call made (how long the call took, whether it failed),
// on the calling task: it must not block.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void DialFailed(Service service) noexcept = 0;
  virtual void CallEnded(Service service, std::chrono::nanoseconds took, bool failed) noexcept = 0;
};

// How long one service may take over the configuration hand-off (connect, tunnel, call and answer)
// before it is skipped: three stuck services in a row still leave the update inside a request's 60 s
// write timeout.
inline constexpr std::chrono::milliseconds kConfigHandOffBound{15'000};

// The calls to the local services, each told to the observer it was made with (none: null), their
// replies read within the program's reply budget, "localhost" looked up through the program's hosts
// cache (none: asked each time); all must outlive it. A value to copy freely: it holds nothing else.
class LocalServices {
 public:
  explicit LocalServices(runtime::MemoryBudget& replies, CallObserver* observer = nullptr,
                         net::HostsCache* hosts = nullptr)
      : replies_(&replies), observer_(observer), hosts_(hosts) {}

  // What one call needs of these services.
  struct Link {
    runtime::MemoryBudget& replies;
    CallObserver* observer;
    net::HostsCache* hosts;
  };

  // Dial functions: connect and open the RPC tunnel; on failure log at error level and return the error.
  awaitable<base::Result<rpc::Client>> InitScannerRPCClient() const;
  awaitable<base::Result<rpc::Client>> InitRecallRPCClient() const;
  awaitable<base::Result<rpc::Client>> InitMigrationRPCClient() const;
  awaitable<base::Result<rpc::Client>> InitStatuswardRPCClient() const;
  awaitable<base::Result<rpc::Client>> InitTelemetryAgentRPCClient() const;

  // Migration agent.
  awaitable<base::Result<RPCResp>> RunPolicyHandlerRPC(Pyra2AgentJob job) const;
  awaitable<base::Result<RPCResp>> TierHandlerRPC(Ostra2AgentTierOperationReqT req) const;
  awaitable<base::Result<RPCResp>> ListVolumeHandlerRPC(Ostra2AgentListVolumeRequestT req) const;
  awaitable<base::Result<RPCResp>> RunStatusHandlerPRC(RunInfo req) const;
  awaitable<base::Result<RPCResp>> FileStatusHandlerRPC(FileStatusRequestT req) const;
  awaitable<base::Result<RPCResp>> FileStatusHandlerSplitRPC(FileStatusRequestT req) const;
  awaitable<base::Error> StopRunHandlerRPC(StopInfo req) const;
  awaitable<base::Result<RPCResp>> TWVToOSTRAMigrationHandlerRPC(TWVToOSTRAMigrationRequestT req) const;
  awaitable<base::Error> CBVAttributeRemoveHandlerRPC(CBVRemove req) const;
  awaitable<base::Result<RPCResp>> CollectorRPC(std::string root) const;
  awaitable<base::Result<RPCResp>> PingEpochHandlerRPC(OSTRA2agentPingEpochReq req) const;

  // statusward and the telemetry agent.
  awaitable<base::Result<RPCResp>> GetHealthHandlerRPC(GetHealthReq req) const;
  awaitable<base::Result<RPCResp>> GetTelemetryHandlerRPC(GetHealthReq req) const;
  awaitable<base::Result<RPCResp>> TelemetryOptInHandlerRPC(OptInReq req) const;

  // Scanner.
  awaitable<base::Result<std::string>> GetScannerStatus(RunStatusMonitorReq req) const;
  awaitable<base::Error> TriggerStartScanner(ScanRunConfig config) const;
  // ErrContactingAgentFailed when the scanner cannot be reached, ErrNoRunningJobs when the call fails.
  awaitable<pyraerr::Error> TriggerStopScanner(StopScannerReq req) const;
  // Liveness: the scanner must accept an RPC connection; the migration agent is probed and only logged.
  awaitable<pyraerr::Error> IsAliveRPC() const;

  // Recall service: the queue lengths.
  awaitable<base::Result<GetPendingTaskResp>> GetRecallPendingTaskCount() const;

  // Fan-out of a new agent configuration to the migration agent, statusward and the telemetry agent,
  // in that order, each tried whatever became of the others. Failures are only logged; a service that
  // has not answered within `bound` is logged with its address and the bound, and skipped.
  awaitable<void> UpdateAgentConfigRPC(AgtOstraInfo record,
                                       std::chrono::milliseconds bound = kConfigHandOffBound) const;

 private:
  Link link() const;

  runtime::MemoryBudget* replies_;
  CallObserver* observer_;
  net::HostsCache* hosts_;
};

}  // namespace agentrpc
