#include <shared_mutex>
#include <utility>

#include "gofmt/gofmt.hpp"
#include "json/json.hpp"
#include "base/peer_text.hpp"
#include "clog/clog.hpp"
#include "dashboard/dashboard.hpp"

namespace dashboard {

namespace {

using namespace std::chrono_literals;

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    std::size_t comma = s.find(',', from);
    out.emplace_back(s.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) return out;
    from = comma + 1;
  }
}

constexpr std::string_view kSupersededType = "*dashboard.supersededError";

bool HasType(const base::Error& err, std::string_view type) {
  return err != nullptr && err->TypeName() == type;
}

// What the dashboard sent back may quote the request, Authorization header included: no token of
// ours reaches the log through it, nor megabytes of it.
std::string Scrubbed(const auth::TokenPlace& place, std::string_view text) {
  const auth::TokenResponse tokens = place.state().Tokens();
  const std::string access = place.Get();
  return base::PeerText(text, {access, tokens.AuthToken, tokens.RefToken});
}

bool Superseded(const Registrar& r) { return r.superseded && r.superseded(); }

base::Error SupersededError(const std::string& port) {
  clog::Infof("Registration with agent port %s stopped: a newer agent port has come since\n", port);
  return base::NewTypedError("registration superseded by a newer agent port", kSupersededType);
}

}  // namespace

bool IsSuperseded(const base::Error& err) { return HasType(err, kSupersededType); }

std::chrono::seconds NextRetryWait(std::chrono::seconds wait) {
  return wait >= kLongestRetryWait / 2 ? kLongestRetryWait : wait * 2;
}

base::Error RegisterWithPYRA(const std::string& port, const Registrar& r) {
  if (Superseded(r)) return SupersededError(port);
  const std::string server = r.server_name();
  // Without a gateway the login goes nowhere and fails the pass: the retry task asks again later,
  // when a configuration update may have brought one.
  const std::string gateway = r.gateway();
  std::string fdn;
  {
    std::shared_lock lock(r.ostra);
    fdn = r.ostra.Fdn;
  }

  auth::TokenPlace place = r.token;
  const auth::ConnInfo info{r.client, gateway, server, r.token_scheme};
  pyraerr::Error token_err = r.get_token ? r.get_token(place, info) : auth::GetMyToken(place, info, r.rt);
  if (token_err) {
    clog::Errorf("Error while getting token from server %v\n", gateway);
    return token_err;
  }

  const std::string url = base::Sprintf(kRegisterFormat, "https://", gateway);
  std::vector<vfs::ResourceData> entries{vfs::ResourceData{server, fdn, server}};
  if (r.resources(entries) != 0) clog::Infof("No cluster resources found to register\n");
  clog::Infof("Resources to register = %v\n", entries);

  const std::string host = r.dns_name() + ":" + port;
  const std::vector<std::string> capabilities = SplitComma(kCapabilities);
  int attempts = 0;  // one count for the whole pass, across entries
  for (const vfs::ResourceData& entry : entries) {
    const Agent agent{entry.Cn, entry.Cn != server, host, entry.Fdn, capabilities};
    clog::Debugf("Registering agent %v\n", entry);
    auto body = base::JsonMarshal(agent);
    if (!body.ok()) {
      clog::Errorf("Error encoding agent structure to json format, err = %s\n", body.error());
      return body.error();
    }
    for (;;) {
      if (Superseded(r)) return SupersededError(port);
      // Read afresh for every request: the refresh task may have renewed it meanwhile.
      const ostraclient::Headers headers{{"Content-Type", "application/json"}, {"Authorization", place.Get()}};
      auto reply = r.client("POST", url, headers, *body);
      // The answer's head arrived but its body broke off (the dashboard hung up or stalled mid-body):
      // the pass ends with its own line instead of sending the entry again as after no connection.
      if (!reply.ok() && ostraclient::IsBodyReadError(reply.error())) {
        clog::Errorf("Error while reading dashboard response for agent %s registration, err: %s\n", agent.Name,
                     Scrubbed(place, reply.error()->Error()));
        return reply.error();
      }
      if (!reply.ok()) {
        if (attempts > 3) {
          clog::Errorf("Error sending request to PYRA, URI: %s, err: %s", url, Scrubbed(place, reply.error()->Error()));
          return reply.error();
        }
        ++attempts;
        continue;
      }
      if ((reply->status == 503 || reply->status == 504) && attempts <= 5) {
        if (!r.rt.Sleep(1s)) return base::NewError("registration stopped: the agent is shutting down");
        ++attempts;
        continue;
      }
      if (reply->status >= 300 && reply->status <= 599) {
        clog::Errorf("Dashboard responded with error while registering agent %s: status code = %d, error = %s\n",
                     agent.Name, reply->status, Scrubbed(place, reply->body));
        return base::NewError(base::Sprintf("dashboard refused agent %s: status code = %d", agent.Name, reply->status));
      }
      clog::Infof("Registered agent : %s with dashboard. Host %s, Fdn = %s\n", agent.Name, agent.Host, agent.Fdn);
      break;
    }
  }
  return nullptr;
}

boost::asio::awaitable<base::Error> RegisterInTurn(std::string port, Registrar r) {
  std::shared_ptr<runtime::Turn> turn = r.turn;
  auto pass = [&port, &r] { return RegisterWithPYRA(port, r); };
  co_return co_await turn->Run(pass);
}

boost::asio::awaitable<void> RetryRegisterWithPYRA(std::string port, Registrar r) {
  std::chrono::seconds wait = kFirstRetryWait;
  for (int retries = 0;; ++retries) {
    // Named, not a temporary inside co_await under try: this compiler destroys those too early.
    if (Superseded(r)) {
      (void)SupersededError(port);
      co_return;
    }
    base::Error err;
    try {
      err = co_await RegisterInTurn(port, r);
    } catch (...) {
      co_return;  // the runtime is stopping and takes no more blocking work
    }
    if (!err || IsSuperseded(err)) co_return;
    if (retries > kMaxRetries) {
      clog::Fatalf("Failed to contact Dashboard server, giving up, exiting !!!");
      r.end_process(255);
      co_return;
    }
    wait = NextRetryWait(wait);
    if (!co_await r.rt.sleeper().AsyncSleep(wait)) co_return;
  }
}

}  // namespace dashboard
