#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth/auth.hpp"
#include "gofmt/gofmt.hpp"
#include "json/json.hpp"

namespace auth {

namespace asio = boost::asio;

namespace {

// A delay this far out is as good as never; it also keeps the clock's arithmetic far from overflow
// when a token claims an absurd expiry.
constexpr std::chrono::seconds kLongestDelay{std::chrono::hours(24 * 365 * 100)};

pyraerr::Error InvalidToken() {
  return pyraerr::New(pyraerr::ErrTokenInvalidOrExpired, "Token not valid", {base::NewError("Invalid token")});
}

// RFC 4648 base64url without padding, as tokens carry it; line breaks are skipped like the peers do.
std::optional<std::string> DecodeSegment(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0, chars = 0;
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    ++chars;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (chars % 4 == 1) return std::nullopt;  // a lone character cannot finish a byte
  return out;
}

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

template <class Req, class Reply>
pyraerr::Error SendTokenRequest(const HttpDo& client, const std::string& ip, const Req& request, Reply& reply,
                                int kind) {
  auto body = base::JsonMarshal(request);
  if (!body.ok()) return pyraerr::New(pyraerr::ErrInternalError, "Error in marshal the request", {body.error()});
  std::string url = ip.starts_with("http") ? ip : "https://" + ip;
  switch (kind) {
    case kLogin: url += kLoginPath; break;
    case kRenewAccess: url += kRenewAccessPath; break;
    case kRenewRefresh: url += kRenewRefreshPath; break;
    default: return pyraerr::New(pyraerr::ErrInvalidInput, "Provided token type is invalid");
  }
  // No request can carry a URL with control characters in it.
  for (char c : url) {
    if (IsControl(c))
      return pyraerr::New(pyraerr::ErrInternalError,
                          base::Sprintf("New request construction failed for request %s", url),
                          {base::NewError("net/url: invalid control character in URL")});
  }
  ostraclient::Headers headers;
  if (kind != kLogin) {
    std::string refresh;
    if constexpr (requires { request.RefToken; }) refresh = request.RefToken;
    headers = {{"Content-Type", "application/json"}, {"Authorization", refresh}};
  }
  auto answer = client("POST", url, headers, *body);
  if (!answer.ok())
    return pyraerr::New(pyraerr::ErrInternalError, base::Sprintf("Error in sending client request %v to %v", request, url),
                        {answer.error()});
  if (answer->status != 200)
    return pyraerr::New(pyraerr::ErrInternalError, base::Sprintf("Error in retriving token for %v from %s response code %v",
                                                                 request, url, answer->status));
  if (base::Error err = base::JsonDecode(answer->body, reply))
    return pyraerr::New(pyraerr::ErrInternalError,
                        base::Sprintf("Error in decoding token reply for %v from %s", request, url), {err});
  return {};
}

// How long until the timer of `token` fires: its "exp" (whole seconds) less the wall time (whole
// seconds) less the margin; never negative. A token whose claims do not read, or that carries no
// numeric "exp", is refused like an invalid one: there is no telling when it must be renewed.
pyraerr::Error ExpiryDelay(const std::string& token, const runtime::Clock& clock, runtime::Duration& out) {
  auto claims = RetriveClaimsFromToken(token);
  if (!claims.ok()) return InvalidToken();
  auto exp = claims->find("exp");
  const double* seconds = exp == claims->end() ? nullptr : std::get_if<double>(&exp->second.v);
  if (seconds == nullptr)
    return pyraerr::New(pyraerr::ErrTokenInvalidOrExpired, "Token not valid",
                        {base::NewError("token has no numeric \"exp\" claim")});
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.Wall().time_since_epoch()).count();
  const double delay = std::trunc(*seconds) - static_cast<double>(now) - static_cast<double>(kExpiryMargin.count());
  if (!(delay > 0)) out = runtime::Duration::zero();
  else if (delay >= static_cast<double>(kLongestDelay.count())) out = kLongestDelay;
  else out = std::chrono::seconds(static_cast<long long>(delay));
  return {};
}

// A JSON object, not merely something a map can be read from (null reads as an empty one).
bool IsObjectText(std::string_view text) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && text[i] == '{';
}

}  // namespace

// The refresh task's way into the state: every read and write under the lock, and none at all once a
// newer GetMyToken has taken over (generation changed).
struct TokenState::Access {
  static std::optional<TokenResponse> Read(TokenState& s, std::uint64_t gen) {
    std::lock_guard lock(s.mu_);
    if (s.generation_ != gen) return std::nullopt;
    return s.tokens_;
  }
  template <class F>
  static bool Write(TokenState& s, std::uint64_t gen, F&& f) {
    std::lock_guard lock(s.mu_);
    if (s.generation_ != gen) return false;
    f(s.tokens_);
    return true;
  }
  static bool Store(const TokenPlace& place, std::uint64_t gen, const std::string& token) {
    std::lock_guard lock(place.state_->mu_);
    if (place.state_->generation_ != gen) return false;
    *place.value_ = token;
    return true;
  }
  static void Set(TokenState& s, const TokenResponse& tokens) {
    std::lock_guard lock(s.mu_);
    s.tokens_ = tokens;
  }
  // Takes over from every earlier task: sets the tokens, stores the access token, counts the new task.
  static std::uint64_t Start(const TokenPlace& place, const TokenResponse& tokens) {
    TokenState& s = *place.state_;
    std::lock_guard lock(s.mu_);
    s.tokens_ = tokens;
    *place.value_ = tokens.AuthToken;
    ++s.tasks_;
    return ++s.generation_;
  }
  static void Ended(TokenState& s) {
    std::lock_guard lock(s.mu_);
    --s.tasks_;
    s.ended_.notify_all();
  }
};

namespace {

using Access = TokenState::Access;

// A deadline and when it was armed: timers due at the same time fire in the order they were armed,
// so that a timer re-armed for "now" cannot starve one that has been waiting.
struct Deadline {
  runtime::TimePoint at;
  std::uint64_t armed;
  bool operator<(const Deadline& o) const { return at != o.at ? at < o.at : armed < o.armed; }
};

struct Timers {
  std::optional<Deadline> access, refresh, relogin;
  std::uint64_t arming = 0;
  Deadline Arm(runtime::TimePoint at) { return Deadline{at, ++arming}; }
};

enum class Event { kRefresh, kAccess, kRelogin };

struct Task {
  TokenPlace place;
  ConnInfo info;
  SrvCredentials login;
  runtime::Runtime* rt;
  std::uint64_t gen;
  Timers timers;
};

// The timer that fires next.
std::optional<std::pair<Event, Deadline>> Next(const Timers& t) {
  std::optional<std::pair<Event, Deadline>> best;
  auto consider = [&](Event e, const std::optional<Deadline>& d) {
    if (d && (!best || *d < best->second)) best = std::pair{e, *d};
  };
  consider(Event::kRefresh, t.refresh);
  consider(Event::kAccess, t.access);
  consider(Event::kRelogin, t.relogin);
  return best;
}

// Handles one fired timer (already disarmed), re-arming timers as the outcome says. The errors of the
// requests are dropped unlogged: their texts carry the tokens. False once the task has been taken over.
bool HandleEvent(Task& task, Event event) {
  const runtime::Clock& clock = task.rt->clock();
  auto retry_at = [&] { return clock.Now() + kRetryDelay; };
  TokenState& state = task.place.state();

  if (event == Event::kRelogin) {
    auto current = Access::Read(state, task.gen);
    if (!current) return false;
    TokenResponse reply = *current;  // read into the state as it stands, not cleared first
    if (getOrRefNewTkn(task.info.Client, task.info.Ip, task.login, reply, kLogin)) {
      task.timers.relogin = task.timers.Arm(retry_at());
      return true;
    }
    if (!Access::Write(state, task.gen, [&](TokenResponse& t) { t = reply; })) return false;
    runtime::Duration refresh{}, access{};
    if (ExpiryDelay(reply.RefToken, clock, refresh)) {
      task.timers.relogin = task.timers.Arm(retry_at());
      return true;
    }
    task.timers.refresh = task.timers.Arm(clock.Now() + refresh);
    if (ExpiryDelay(reply.AuthToken, clock, access)) {
      task.timers.relogin = task.timers.Arm(retry_at());
      return true;
    }
    task.timers.access = task.timers.Arm(clock.Now() + access);
    return Access::Store(task.place, task.gen, reply.AuthToken);
  }

  auto current = Access::Read(state, task.gen);
  if (!current) return false;
  const RefTokens request{current->RefToken, current->AuthToken};
  RefTokens reply;
  const int kind = event == Event::kAccess ? kRenewAccess : kRenewRefresh;
  if (getOrRefNewTkn(task.info.Client, task.info.Ip, request, reply, kind)) {
    task.timers.relogin = task.timers.Arm(retry_at());
    return true;
  }
  if (event == Event::kAccess) {
    if (!Access::Write(state, task.gen, [&](TokenResponse& t) { t.AuthToken = reply.AuthToken; })) return false;
    runtime::Duration delay{};
    if (ExpiryDelay(reply.AuthToken, clock, delay)) {
      task.timers.access = task.timers.Arm(retry_at());
      return true;
    }
    task.timers.access = task.timers.Arm(clock.Now() + delay);
    return Access::Store(task.place, task.gen, reply.AuthToken);
  }
  if (!Access::Write(state, task.gen, [&](TokenResponse& t) { t.RefToken = reply.RefToken; })) return false;
  runtime::Duration delay{};
  task.timers.refresh = task.timers.Arm(ExpiryDelay(reply.RefToken, clock, delay) ? retry_at() : clock.Now() + delay);
  return true;
}

bool Superseded(const Task& task) { return !Access::Read(task.place.state(), task.gen); }

asio::awaitable<void> RefreshTask(std::shared_ptr<Task> task) {
  struct Count {
    TokenState& state;
    ~Count() { Access::Ended(state); }
  } count{task->place.state()};
  runtime::Runtime& rt = *task->rt;
  for (;;) {
    if (Superseded(*task)) co_return;
    auto next = Next(task->timers);
    if (!next) co_return;  // cannot happen: every failure arms the re-login timer
    const runtime::Duration wait = next->second.at - rt.clock().Now();
    if (wait > runtime::Duration::zero() && !co_await rt.sleeper().AsyncSleep(wait)) co_return;  // stopping
    if (Superseded(*task)) co_return;
    switch (next->first) {
      case Event::kRefresh: task->timers.refresh.reset(); break;
      case Event::kAccess: task->timers.access.reset(); break;
      case Event::kRelogin: task->timers.relogin.reset(); break;
    }
    // The frame keeps the task alive; a named step, since a capturing temporary inside co_await
    // under try is destroyed too early by this compiler.
    Task* current = task.get();
    const Event event = next->first;
    auto step = [current, event] { return HandleEvent(*current, event); };
    bool go_on = false;
    try {
      go_on = co_await rt.Offload(step);
    } catch (...) {
      co_return;  // the runtime is stopping and takes no more blocking work
    }
    if (!go_on) co_return;
  }
}

}  // namespace

TokenPlace::TokenPlace(std::shared_ptr<TokenState> state)
    : state_(std::move(state)), value_(std::make_shared<std::string>()) {}

std::string TokenPlace::Get() const {
  std::lock_guard lock(state_->mu_);
  return *value_;
}

TokenResponse TokenState::Tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

void TokenState::StopRefresh() {
  std::lock_guard lock(mu_);
  ++generation_;
}

int TokenState::RefreshTasks() const {
  std::lock_guard lock(mu_);
  return tasks_;
}

bool TokenState::WaitRefreshEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, limit, [this] { return tasks_ == 0; });
}

pyraerr::Error getOrRefNewTkn(const HttpDo& client, const std::string& ip, const SrvCredentials& request,
                              TokenResponse& reply, int kind) {
  return SendTokenRequest(client, ip, request, reply, kind);
}

pyraerr::Error getOrRefNewTkn(const HttpDo& client, const std::string& ip, const RefTokens& request,
                              RefTokens& reply, int kind) {
  return SendTokenRequest(client, ip, request, reply, kind);
}

base::Result<Claims> RetriveClaimsFromToken(std::string_view token) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    std::size_t dot = token.find('.', from);
    parts.push_back(token.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts.size() != 3) return base::Error(InvalidToken());
  auto header = DecodeSegment(parts[0]);
  auto claims_text = DecodeSegment(parts[1]);
  if (!header || !claims_text) return base::Error(InvalidToken());
  Claims header_fields, claims;
  if (!IsObjectText(*header) || base::JsonUnmarshal(*header, header_fields)) return base::Error(InvalidToken());
  if (!IsObjectText(*claims_text) || base::JsonUnmarshal(*claims_text, claims)) return base::Error(InvalidToken());
  return claims;
}

pyraerr::Error GetMyToken(TokenPlace& place, const ConnInfo& info, runtime::Runtime& rt) {
  ConnInfo conn = info;
  if (!conn.Ip.starts_with("http")) conn.Ip = conn.Scheme + conn.Ip;  // the same for the refresh task
  TokenState& state = place.state();
  Access::Set(state, {});
  const SrvCredentials login{"", info.Hostname, ""};
  TokenResponse tokens;
  if (pyraerr::Error err = getOrRefNewTkn(conn.Client, conn.Ip, login, tokens, kLogin)) return err;
  Access::Set(state, tokens);
  runtime::Duration refresh{}, access{};
  if (pyraerr::Error err = ExpiryDelay(tokens.RefToken, rt.clock(), refresh)) return err;
  if (pyraerr::Error err = ExpiryDelay(tokens.AuthToken, rt.clock(), access)) return err;

  auto task = std::make_shared<Task>(Task{place, std::move(conn), login, &rt, 0, {}});
  // The refresh token's timer first: on a tie its renewal goes before the access token's.
  task->timers.refresh = task->timers.Arm(rt.clock().Now() + refresh);
  task->timers.access = task->timers.Arm(rt.clock().Now() + access);
  task->gen = Access::Start(place, tokens);
  asio::co_spawn(rt.executor(), RefreshTask(std::move(task)), asio::detached);
  return {};
}

}  // namespace auth
