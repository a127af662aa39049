// The agent configuration: fetched from OSTRA at start-up on a retry schedule that runs for up to a
// week, and applied to the running agent (log level, the host of OSTRA's token and dashboard
// services) whenever a new record arrives.
//
// The current configuration and the two host values live in a ConfigState, one per program (in its
// state value), and share one lock: read them through its accessors, never keep references into them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agentrpc/agent_config.hpp"
#include "base/record.hpp"
#include "base/result.hpp"
#include "discovery/discovery.hpp"
#include "ostraclient/ostraclient.hpp"
#include "pyraerr/pyraerr.hpp"
#include "runtime/exit.hpp"
#include "runtime/runtime.hpp"

namespace acfg {

using agentrpc::AgtGlobalInfo;
using agentrpc::AgtOstraInfo;
using agentrpc::AgtSpecInfo;

inline constexpr std::string_view kGetAgtConfPath = "/api/v1/config/srv/getagtconf";

// The outbound HTTPS call, the agents' shared client's blocking form.
using ostraclient::Headers;
using ostraclient::HttpDo;
using ostraclient::HttpReply;

// The body of the fetch request.
struct AgentInfo {
  std::string AgtFdn;
};

// Fetches this agent's record from one configuration server (host or host:port) into `target`, over
// `scheme` ("https://", or "http://" when the program was told so: discovery::SchemeFor).
// Fields the reply leaves out keep what `target` held; a failed decoding may have written some.
pyraerr::Error GetAgtConfig(const HttpDo& client, std::string_view scheme, const std::string& server, const std::string& name,
                            AgtOstraInfo& target);

// How the fetch ends the process when it gives up. Tests replace `end_process`; programs keep
// runtime::Exit, since the loop's threads are still at work.
struct FetchDeps {
  std::function<void(int status)> end_process = runtime::Exit;
};

// Fetches from the discovered record's first configuration server under its own name, retrying on
// failure: 120 s doubling through the first hour, then hourly until a day, then daily until a week,
// after which it logs a warning and exits with status 255. Waits use the runtime's clock and sleeper.
// An empty server list counts as a failed attempt. Returns true once `target` is filled; false only
// when a wait was cut short because the program is stopping (or an injected exit returned).
bool GetMyConfigfromOstra(const HttpDo& client, std::string_view scheme, const discovery::OstraInfo& ostra, AgtOstraInfo& target,
                          runtime::Runtime& rt, const FetchDeps& deps = {});

// The current configuration, all fields empty until the first fetch, and the hosts of OSTRA's token
// service and dashboard, empty until a record with a gateway server is applied.
class ConfigState {
 public:
  // `level_override`: the level the operator set for the program (LOGLEVEL), which wins over the
  // records' own; empty: none.
  explicit ConfigState(std::string level_override = {}) : level_override_(std::move(level_override)) {}

  struct Values {
    AgtOstraInfo config;
    std::string authServerHost;
    std::string dashboardServerHost;
  };
  AgtOstraInfo CurrentConfig() const;
  void SetCurrentConfig(AgtOstraInfo record);
  std::string AuthServerHost() const;
  std::string DashboardServerHost() const;
  // All three in one read, for a caller that needs them to agree with each other.
  Values Snapshot() const;
  // Points both hosts at `host`.
  void SetHosts(const std::string& host);
  const std::string& LevelOverride() const { return level_override_; }

 private:
  const std::string level_override_;
  mutable std::mutex mu_;
  Values values_;
};

// The record's first gateway server (host[:port]); empty when it names none.
std::string FirstGatewayServer(const AgtOstraInfo& record);

// The start-up fetch: fetches, applies (CompareAndUpdate) and makes the record current. Empty only
// when the program stopped during the fetch.
std::optional<AgtOstraInfo> AgentCfgInit(ConfigState& state, const HttpDo& client, std::string_view scheme,
                                         const discovery::OstraInfo& ostra,
                                         runtime::Runtime& rt, const FetchDeps& deps = {});

// Applies a new record: logs every field old -> new at info level, points the token and dashboard
// hosts at its first gateway server (a record without one leaves them as they were), and sets the log
// level from the state's override, else the record's LogLvl, else "Error", when that differs from the current
// record's LogLvl. Does not replace the current record: the caller does, afterwards.
void CompareAndUpdate(ConfigState& state, AgtOstraInfo record);

}  // namespace acfg

template <>
struct base::RecordInfo<acfg::AgentInfo> {
  static constexpr std::string_view name = "AgentInfo";
  static constexpr auto fields = std::tuple{base::field("AgtFdn", "fdn", &acfg::AgentInfo::AgtFdn)};
};
