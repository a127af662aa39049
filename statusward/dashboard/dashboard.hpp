// Registration with OSTRA's dashboard: one agent record for this server and one for each pool
// resource of the cluster that runs on this node, posted with an access token from the token client.
// A pass registers every entry once; a failed pass is followed by a retry task whose waits double.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth.hpp"
#include "base/record.hpp"
#include "discovery/discovery.hpp"
#include "ostraclient/ostraclient.hpp"
#include "pyraerr/pyraerr.hpp"
#include "runtime/exit.hpp"
#include "runtime/runtime.hpp"
#include "runtime/turn.hpp"
#include "vfs/vfs.hpp"

namespace dashboard {

inline constexpr std::string_view kRegisterFormat = "%s%s/api/v1/dashboard/register";
inline constexpr std::string_view kCapabilities = "dashboard";  // split at ","

// The retry task's first wait (doubled before its first sleep) and the longest one: doubling stops at
// 240 s * 2^25 (about 255 years), the last doubling a nanosecond duration can still hold.
inline constexpr std::chrono::seconds kFirstRetryWait{120};
inline constexpr std::chrono::seconds kLongestRetryWait{240LL << 25};
// Passes of the retry task after its first failed one before it gives up.
inline constexpr int kMaxRetries = 100;

// One registration record.
struct Agent {
  std::string Name;
  bool IsCluster = false;
  std::string Host;
  std::string Fdn;
  std::vector<std::string> Capabilities;
};

// What a pass reads, held by the program for its whole life; tests replace the pieces that read the
// host (server name, cluster listing, certificate name), the login and the exit.
struct Registrar {
  runtime::Runtime& rt;                  // the 1-second and retry waits
  const discovery::OstraInfo& ostra;     // this server's distinguished name (Fdn)
  // OSTRA's gateway (host[:port]) as the pass begins: the current configuration's first gateway
  // server; empty when it names none.
  std::function<std::string()> gateway;
  auth::TokenPlace token;                // where the token client keeps the access token
  ostraclient::HttpDo client;            // the outbound client's blocking Do
  std::function<std::string()> server_name = [] { return vfs::GetServerName(); };
  // Appends the running pool resources of this node; 0, or -1 on failure (entries appended stay).
  std::function<int(std::vector<vfs::ResourceData>&)> resources = [](std::vector<vfs::ResourceData>& list) {
    return vfs::GetResourcesToRegister(list, true);
  };
  std::function<std::string()> dns_name;  // the server certificate's name (ostraclient::Outbound)
  // Empty: auth::GetMyToken on rt.
  std::function<pyraerr::Error(auth::TokenPlace&, const auth::ConnInfo&)> get_token;
  // After the fatal line, should the logger not have ended the process.
  std::function<void(int status)> end_process = runtime::Exit;  // no static destructor under live loop threads
  // True once the port of this pass is no longer the agent's (a newer one was pushed): the pass stops
  // before its next request and the retry task before its next pass. Empty: never.
  std::function<bool()> superseded;
  // The token requests' scheme before a bare gateway (auth::ConnInfo::Scheme).
  std::string token_scheme = "https://";
  // One pass at a time among the registrars that share it: the agent hands all of its passes one.
  std::shared_ptr<runtime::Turn> turn = std::make_shared<runtime::Turn>(rt);
};

// The error of a pass or retry task stopped because its port was superseded.
bool IsSuperseded(const base::Error& err);

// One pass with the given agent port: null when every entry was registered, else the error that
// ended it. Blocking, and not to overlap another pass: run it through RegisterInTurn.
base::Error RegisterWithPYRA(const std::string& port, const Registrar& r);

// RegisterWithPYRA in the registrar's turn, on the blocking executor. Passes sharing a turn run one at
// a time (a pass waits, holding no thread, for the one running): with the superseded check before
// every request, no request for an older port can reach the dashboard after the newer port's pass has
// begun. Throws when the runtime stops before the pass could run.
boost::asio::awaitable<base::Error> RegisterInTurn(std::string port, Registrar r);

// The retry task: passes after doubling waits (240 s, 480 s, ...) until one succeeds; after the
// 102nd failed pass a fatal line, which ends the process. Ends early when the runtime stops.
boost::asio::awaitable<void> RetryRegisterWithPYRA(std::string port, Registrar r);

// The wait after `wait`: twice as long, up to kLongestRetryWait.
std::chrono::seconds NextRetryWait(std::chrono::seconds wait);

}  // namespace dashboard

template <>
struct base::RecordInfo<dashboard::Agent> {
  using R = dashboard::Agent;
  static constexpr std::string_view name = "Agent";
  static constexpr std::string_view go_type = "dashboard.Agent";
  static constexpr auto fields = std::tuple{
      base::field("Name", "name", &R::Name),
      base::field("IsCluster", "iscluster", &R::IsCluster),
      base::field("Host", "host", &R::Host),
      base::field("Fdn", "fdn", &R::Fdn),
      base::field("Capabilities", "capabilities", &R::Capabilities, base::kOmitEmpty),
  };
};
