// The service token client: logs in to OSTRA's authentication service under this server's name,
// hands the access token to its caller and keeps both tokens fresh with a refresh task that renews
// each one shortly before it expires. Tokens are read only to learn when they expire: their
// signatures are not checked and no key is held for them. Tokens are secrets: nothing here logs them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "ostraclient/ostraclient.hpp"
#include "base/record.hpp"
#include "base/result.hpp"
#include "pyraerr/pyraerr.hpp"
#include "runtime/runtime.hpp"

namespace auth {

using ostraclient::HttpDo;

inline constexpr std::string_view kLoginPath = "/api/v1/auth/srv/gettoken";
inline constexpr std::string_view kRenewAccessPath = "/api/v1/auth/srv/refauthtkn";
inline constexpr std::string_view kRenewRefreshPath = "/api/v1/auth/srv/refreftkn";

// A timer fires this long before its token's "exp"; a failed step is tried again after kRetryDelay.
inline constexpr std::chrono::seconds kExpiryMargin{60};
inline constexpr std::chrono::seconds kRetryDelay{2};

// The request kinds of getOrRefNewTkn.
inline constexpr int kLogin = 1;
inline constexpr int kRenewAccess = 2;
inline constexpr int kRenewRefresh = 3;

// What a caller hands to GetMyToken.
struct ConnInfo {
  HttpDo Client;         // the outbound client's blocking Do
  std::string Ip;        // OSTRA's gateway: host[:port], or a URL prefix that starts with "http"
  std::string Hostname;  // this server's name, sent in the login request
  // Put before an Ip that does not start with "http": "https://", or "http://" where the program was
  // told to talk plain HTTP to OSTRA (discovery::SchemeFor, the directory's rule).
  std::string Scheme = "https://";
};

// The login request; only Name is filled.
struct SrvCredentials {
  std::string Uid;
  std::string Name;
  std::string Fdn;
};

// The login reply, and the process's token state.
struct TokenResponse {
  std::string Uid;
  std::string RefToken;
  std::string AuthToken;
};

// The body of both renewals, and the record their replies are read into.
struct RefTokens {
  std::string RefToken;
  std::string AuthToken;
};

// A token's claims: claim name to JSON value.
using Claims = std::map<std::string, base::Any>;

class TokenState;

// The place where one caller keeps its current access token. GetMyToken and the refresh task write
// it and the caller reads it, all under the token state's lock. Copies share the same place; the
// refresh task keeps one, so neither the place nor its token state can go away under it.
class TokenPlace {
 public:
  explicit TokenPlace(std::shared_ptr<TokenState> state);
  // The current access token; empty until a GetMyToken call succeeded.
  std::string Get() const;
  TokenState& state() const { return *state_; }

 private:
  friend class TokenState;
  std::shared_ptr<TokenState> state_;
  std::shared_ptr<std::string> value_;
};

// The token state: one per process, shared by every GetMyToken call and refresh task, under one lock
// that also guards every caller's place.
class TokenState {
 public:
  TokenResponse Tokens() const;

  // Ends every refresh task started so far: each one ends when it next wakes, without sending or
  // storing anything more. A successful GetMyToken does this before starting its own task.
  void StopRefresh();
  // Refresh tasks still running (a stopped one counts until it has woken and ended).
  int RefreshTasks() const;
  // Waits until no refresh task runs, up to `limit`; false when some still run then.
  bool WaitRefreshEnded(std::chrono::milliseconds limit) const;

  // The token client's own access; callers only read through TokenPlace and Tokens.
  struct Access;

 private:
  friend struct Access;
  friend class TokenPlace;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  TokenResponse tokens_;
  std::uint64_t generation_ = 0;  // the running task's; earlier tasks see a newer one and end
  int tasks_ = 0;
};

// Sends one request of `kind` (kLogin with SrvCredentials into TokenResponse; kRenewAccess and
// kRenewRefresh with RefTokens into RefTokens) to the gateway `ip` ("https://" put before it unless it
// starts with "http") and fills `reply`. The errors of
// the renewal kinds name the request, which holds the tokens: never log them.
pyraerr::Error getOrRefNewTkn(const HttpDo& client, const std::string& ip, const SrvCredentials& request,
                              TokenResponse& reply, int kind);
pyraerr::Error getOrRefNewTkn(const HttpDo& client, const std::string& ip, const RefTokens& request,
                              RefTokens& reply, int kind);

// The claims of a compact JSON Web Token, unverified and unvalidated (an expired token reads like any
// other); ErrTokenInvalidOrExpired "Token not valid" when it is not three parts whose first two are
// base64url-encoded JSON objects.
base::Result<Claims> RetriveClaimsFromToken(std::string_view token);

// Logs in as info.Hostname, stores the access token into `place` and starts a refresh task (on the
// runtime, waiting through its sleeper and clock) that keeps the place current; earlier refresh
// tasks end. On failure returns the error, starts nothing and leaves `place` as it was. Blocking:
// call from a thread outside the event loop.
pyraerr::Error GetMyToken(TokenPlace& place, const ConnInfo& info, runtime::Runtime& rt);

}  // namespace auth

template <>
struct base::RecordInfo<auth::SrvCredentials> {
  using R = auth::SrvCredentials;
  static constexpr std::string_view name = "SrvCredentials";
  static constexpr std::string_view go_type = "auth.SrvCredentials";
  static constexpr auto fields = std::tuple{base::field("Uid", "uid", &R::Uid), base::field("Name", "name", &R::Name),
                                            base::field("Fdn", "fdn", &R::Fdn)};
};

template <>
struct base::RecordInfo<auth::TokenResponse> {
  using R = auth::TokenResponse;
  static constexpr std::string_view name = "TokenResponse";
  static constexpr std::string_view go_type = "auth.TokenResponse";
  static constexpr auto fields = std::tuple{base::field("Uid", "uid", &R::Uid),
                                            base::field("RefToken", "reftoken", &R::RefToken),
                                            base::field("AuthToken", "authtoken", &R::AuthToken)};
};

template <>
struct base::RecordInfo<auth::RefTokens> {
  using R = auth::RefTokens;
  static constexpr std::string_view name = "RefTokens";
  static constexpr std::string_view go_type = "auth.RefTokens";
  static constexpr auto fields = std::tuple{base::field("RefToken", "reftoken", &R::RefToken),
                                            base::field("AuthToken", "authtoken", &R::AuthToken)};
};
