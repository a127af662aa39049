/*
 * Fetches the agent's configuration record from an OSTRA configuration server and applies it to
 * the logger and to the shared host values. At start-up AgentCfgInit runs the retry loop, which
 * makes one GetAgtConfig call per attempt when a server is known, then passes the record to
 * CompareAndUpdate and lastly stores it as current. CompareAndUpdate takes the stored record as
 * the old one, so a new record has to be applied before it is stored. The ConfigState methods here
 * hold its mutex for one read or write and return copies, so that lock is not held across a fetch,
 * a log call or a wait.
 */
#include "acfg/acfg.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "agentrpc/agent_config_log.hpp"
#include "gofmt/gofmt.hpp"
#include "json/json.hpp"
#include "clog/clog.hpp"

namespace acfg {

namespace {

using namespace std::chrono_literals;


// Each field is written, changed or not. The numbering restarts at 0 on each call, so the Agi and
// Asi parts of one report both count from 0.
template <class R>
void AppendChanges(std::string& out, const R& old_values, const R& new_values) {
  int i = 0;
  base::ForEachField<R>([&](const auto& f) {
    base::AppendSprintf(out, "%d: %s = %v -> %v, ", i++, f.name, f.of(old_values), f.of(new_values));
  });
}

// The next wait after one that ended `since` after the fetch began; none once a week has passed.
std::optional<std::chrono::seconds> NextWait(std::chrono::seconds wait, runtime::Duration since) {
  // When attempts fail at once the waits are 120, 240, 480, 960 and 1920 s; the last ends 3720 s
  // after the start, past the hour, so the next is 3600 s.
  if (since < 1h) return wait * 2;
  if (since <= 24h) return std::chrono::seconds(3600);
  // Exactly 168 h still earns another day's wait; only a wait that ends later than that gives up.
  if (since <= 168h) return std::chrono::seconds(86400);
  return std::nullopt;
}

}  // namespace

pyraerr::Error GetAgtConfig(const HttpDo& client, std::string_view scheme, const std::string& server, const std::string& name,
                            AgtOstraInfo& target) {
  auto body = base::JsonMarshal(AgentInfo{name});
  if (!body.ok()) return pyraerr::New(pyraerr::ErrInternalError, "Error in marshal the request", {body.error()});
  const std::string url = std::string(scheme) + server + std::string(kGetAgtConfPath);
  auto reply = client("POST", url, {{"Content-Type", "application/json"}}, *body);
  if (!reply.ok())
    return pyraerr::New(pyraerr::ErrInternalError, base::Sprintf("Error in sending client request to %v", url),
                        {reply.error()});
  // Only 200 is accepted: a 204, for example, is an error too, and its body is not decoded.
  if (reply->status != 200)
    return pyraerr::New(pyraerr::ErrInternalError,
                        base::Sprintf("Error in retriving config information from %s response code %v", url,
                                      reply->status));
  if (base::Error err = base::JsonDecode(reply->body, target))
    return pyraerr::New(pyraerr::ErrInternalError,
                        base::Sprintf("Error in decoding agent configuration information from %s", url), {err});
  return {};
}

bool GetMyConfigfromOstra(const HttpDo& client, std::string_view scheme, const discovery::OstraInfo& ostra, AgtOstraInfo& target,
                          runtime::Runtime& rt, const FetchDeps& deps) {
  const runtime::TimePoint start = rt.clock().Now();
  std::chrono::seconds wait(120);
  for (int attempt = 1;; ++attempt) {
    // Read afresh on each attempt: discovery may refill the record meanwhile.
    std::optional<std::string> server;
    std::string name;
    {
      // Server and name are copied out under one shared lock, so they belong together, and the
      // lock is released before the blocking call and the long wait, during which discovery may
      // need to write.
      std::shared_lock lock(ostra);
      if (!ostra.ConfigServers.empty()) server = ostra.ConfigServers.front();
      name = ostra.ServerName;
    }
    // With no server to ask, the attempt fails like an unreachable one: the schedule still bounds
    // how long the agent waits for a discovery that can fill the list.
    pyraerr::Error err = server ? GetAgtConfig(client, scheme, *server, name, target)
                                : pyraerr::New(pyraerr::ErrInternalError, "No OSTRA configuration server discovered");
    if (!err) return true;
    (void)rt.service_manager().Status(
        base::Sprintf("configuration fetch attempt %d failed; next in %d s", attempt, wait.count()));
    clog::Errorf("Unable to fetch agent configuration from OSTRA, going to sleep for %d seconds. Error = %v",
                 wait.count(), err);
    if (!rt.Sleep(wait)) return false;
    // Measured from the first attempt and including the wait just ended, so giving up is decided
    // only after a full wait, never straight after a failed call.
    std::optional<std::chrono::seconds> next = NextWait(wait, rt.clock().Now() - start);
    if (!next) {
      clog::Warn("Unable to fetch agent configuration from OSTRA. Shutting down.");
      deps.end_process(255);
      return false;
    }
    wait = *next;
  }
}

std::optional<AgtOstraInfo> AgentCfgInit(ConfigState& state, const HttpDo& client, std::string_view scheme,
                                         const discovery::OstraInfo& ostra,
                                         runtime::Runtime& rt, const FetchDeps& deps) {
  AgtOstraInfo record;
  if (!GetMyConfigfromOstra(client, scheme, ostra, record, rt, deps)) return std::nullopt;
  // This order matters: stored first, the record would be compared with itself, the report would
  // show no change and a new log level could go unapplied.
  CompareAndUpdate(state, record);
  state.SetCurrentConfig(record);
  return record;
}

void CompareAndUpdate(ConfigState& state, AgtOstraInfo record) {
  const AgtOstraInfo old = state.CurrentConfig();

  // Both records in one line, each cut to what a log line can hold: a pushed record may carry
  // megabytes in any text.
  const AgtOstraInfo old_shown = agentrpc::ForLog(old);
  const AgtOstraInfo new_shown = agentrpc::ForLog(record);
  std::string report = "Agent config update values";
  AppendChanges(report, old_shown.Agi, new_shown.Agi);
  AppendChanges(report, old_shown.Asi, new_shown.Asi);
  clog::Infof("%s", report);

  // Without a gateway server there is no better host to point at than the one already in use.
  if (record.Asi.GatewayServers && !record.Asi.GatewayServers->empty()) state.SetHosts(record.Asi.GatewayServers->front());

  // With override "Debug" and a record saying "Info" the level is "Debug"; without the override it
  // is "Info"; with neither it is "Error".
  std::string level = "Error";
  if (!state.LevelOverride().empty()) level = state.LevelOverride();
  else if (!record.Asi.LogLvl.empty()) level = record.Asi.LogLvl;
  if (level != old.Asi.LogLvl) (void)clog::SetLogLevel(level);  // an unknown name is logged there
}

AgtOstraInfo ConfigState::CurrentConfig() const {
  std::lock_guard lock(mu_);
  return values_.config;
}

void ConfigState::SetCurrentConfig(AgtOstraInfo record) {
  std::lock_guard lock(mu_);
  values_.config = std::move(record);
}

std::string ConfigState::AuthServerHost() const {
  std::lock_guard lock(mu_);
  return values_.authServerHost;
}

std::string ConfigState::DashboardServerHost() const {
  std::lock_guard lock(mu_);
  return values_.dashboardServerHost;
}

ConfigState::Values ConfigState::Snapshot() const {
  std::lock_guard lock(mu_);
  return values_;
}

// Both hosts change under one lock, so Snapshot cannot see one moved and the other not. The record
// is stored by a separate call, so a Snapshot between the two can pair new hosts with the old
// record.
void ConfigState::SetHosts(const std::string& host) {
  std::lock_guard lock(mu_);
  values_.authServerHost = host;
  values_.dashboardServerHost = host;
}

// An unset list and an empty one give the same empty string.
std::string FirstGatewayServer(const AgtOstraInfo& record) {
  const auto& servers = record.Asi.GatewayServers;
  return servers && !servers->empty() ? servers->front() : std::string();
}

}  // namespace acfg
