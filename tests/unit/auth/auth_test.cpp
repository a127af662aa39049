// The token client against a scripted OSTRA (a function in place of the HTTPS client): the three
// request kinds and their errors, reading a token's claims, the login, and the refresh task's timers
// proven on an injected clock (an hour-long token renewed after 59 minutes without waiting).
#include "auth/auth.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "runtime/fake_time.hpp"
#include "runtime/runtime.hpp"

namespace {

using ostraclient::HttpReply;
using namespace std::chrono_literals;

// Written without a scheme, so the URLs expected below also prove that one is put in front.
constexpr char kGateway[] = "gw:9443";
const std::string kLoginUrl = "https://gw:9443/api/v1/auth/srv/gettoken";

// Encodes with the URL-safe base64 alphabet and no padding, as token parts need. Six bits leave
// for every character, high bits first. The single byte "f" is 01100110: 011001 is 25, giving "Z",
// and the remaining 10 is filled up to 100000, which is 32, giving "g", so the result is "Zg".
std::string B64Url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Used bits are never cleared. They shift out at the top, which is well defined for an
    // unsigned value, and at most the low 12 bits are still wanted here.
    acc = (acc << 8) | c;
    bits += 8;
    // Every third byte meets 4 bits left over, making 12, and so yields two characters instead of
    // one.
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Two or four bits can remain. They move to the top of a last group whose low bits are zero, and
  // no "=" follows, since the reader refuses padded parts.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// The third part is the same for all tokens, so it says nothing about the first two. Both JSON
// texts are encoded as given, which lets a test pass claims of the wrong type or another header.
std::string Jwt(const std::string& claims_json, const std::string& header = R"({"alg":"HS256","typ":"JWT"})") {
  return B64Url(header) + "." + B64Url(claims_json) + ".c2lnbmF0dXJl";
}

// A token named `id` (its "jti") that expires `ttl` after the clock's wall time.
std::string TokenFor(const runtime::Clock& clock, const std::string& id, std::chrono::seconds ttl) {
  // Whole seconds keep "exp" an integer. The text depends on nothing but the id, the ttl and the
  // clock's reading, so a test whose clock has stood still can build the same token again and
  // compare.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.Wall().time_since_epoch());
  return Jwt(R"({"jti":")" + id + R"(","exp":)" + std::to_string((now + ttl).count()) + "}");
}

// The values are pasted in without escaping, so they must not contain quotes or backslashes.
// Encoded tokens and the short names used here don't.
std::string Pair(const std::string& ref, const std::string& auth) {
  return R"({"uid":"","reftoken":")" + ref + R"(","authtoken":")" + auth + R"("})";
}

// OSTRA as a function: records every request and answers through `answer`, which may block. Safe
// to call from the refresh task's thread while the test reads it.
struct ScriptedOstra {
  struct Request {
    std::string url, body;
    ostraclient::Headers headers;
    runtime::Duration at;  // on the test's clock
    // Matches the name exactly, case included. A missing header gives a visible marker, so a
    // failed comparison shows that it was absent and not empty.
    std::string Header(const std::string& name) const {
      for (const auto& [k, v] : headers)
        if (k == name) return v;
      return "<none>";
    }
  };
  using Answer = std::function<base::Result<HttpReply>(const Request&, int n)>;

  explicit ScriptedOstra(const runtime::Clock& c) : clock(c) {}

  // The returned function holds a pointer to this object, which must therefore outlive every copy
  // that can still be called, the refresh task's included.
  auth::HttpDo Client() {
    return [this](const std::string& method, const std::string& url, const ostraclient::Headers& headers,
                  const std::string& body) -> base::Result<HttpReply> {
      // An ASSERT can't be used here: it expands to a plain return, and this lambda has to return
      // a reply.
      EXPECT_EQ(method, "POST");
      // The time is kept as the distance from the zero time point, so on a fake clock starting
      // there it can be compared directly with a timer's length.
      Request r{url, body, headers, clock.Now() - runtime::TimePoint{}};
      int n;
      {
        // The lock covers only the recording. It is released before the answer runs, so a blocked
        // answer holds up neither another request nor a test reading the list. The number taken
        // under it is the request's own place, counted from 1.
        std::lock_guard lock(mu);
        requests.push_back(r);
        n = static_cast<int>(requests.size());
      }
      return answer(r, n);
    };
  }
  // Hands out a copy, so the caller can go through it while further requests arrive.
  std::vector<Request> Requests() {
    std::lock_guard lock(mu);
    return requests;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    // Cuts scheme and host off, leaving the order of the calls. A URL without "/api/" would make
    // substr throw.
    for (const Request& r : Requests()) out.push_back(r.url.substr(r.url.find("/api/")));
    return out;
  }

  const runtime::Clock& clock;
  // Must be set before the first request, because calling an empty std::function throws. It runs
  // on the thread that sends the request.
  Answer answer;
  std::mutex mu;
  std::vector<Request> requests;
};

base::Result<HttpReply> Ok(std::string body) { return HttpReply{200, std::move(body)}; }
// A failure to get any reply at all, as opposed to a reply with an error status such as the 401
// case.
base::Result<HttpReply> Down() { return base::NewError("dial tcp 10.0.0.9:9443: connect: connection refused"); }

// A null error means success. The marker lets both helpers be used in comparisons without a null
// check, and makes an unexpected success readable.
std::string Message(const pyraerr::Error& err) { return err ? err->Message() : "<no error>"; }
std::string Code(const pyraerr::Error& err) { return err ? std::string(err->Code()) : "<no error>"; }

// ---- getOrRefNewTkn ----

struct KindCase {
  std::string name;
  // Also picks the request's type in the test: logins and the invalid kind 4 send credentials, the
  // two renewals send a token pair.
  int kind;
  std::string ip;
  base::Result<HttpReply> reply;
  std::string url;                    // empty: nothing sent
  // Compared as a whole and in order, so an empty list states that the request carried no headers.
  std::vector<std::string> headers;   // "Name: value"
  std::string code, message;          // empty code: success
};

TEST(GetOrRefNewTkn, KindsUrlsHeadersAndErrors) {
  runtime::FakeTime clock;
  const auth::RefTokens renew{"R1", "A1"};
  // Failures fall into two groups. Kind 4 and the control character are refused before anything is
  // sent, while a refused, undecodable or unanswered request has still gone out and its URL and
  // body are checked like those of a success.
  std::vector<KindCase> cases = {
      {"login", auth::kLogin, kGateway, Ok(Pair("R", "A")), kLoginUrl, {}, "", ""},
      {"renew access", auth::kRenewAccess, kGateway, Ok(R"({"authtoken":"A2"})"),
       "https://gw:9443/api/v1/auth/srv/refauthtkn", {"Content-Type: application/json", "Authorization: R1"}, "", ""},
      {"renew refresh", auth::kRenewRefresh, kGateway, Ok(R"({"reftoken":"R2"})"),
       "https://gw:9443/api/v1/auth/srv/refreftkn", {"Content-Type: application/json", "Authorization: R1"}, "", ""},
      {"https prefix kept", auth::kLogin, "https://gw2", Ok("{}"), "https://gw2/api/v1/auth/srv/gettoken", {}, "", ""},
      {"a host that begins with http is taken as a prefix", auth::kLogin, "httpgw:80", Ok("{}"),
       "httpgw:80/api/v1/auth/srv/gettoken", {}, "", ""},
      {"kind 4", 4, kGateway, Ok("{}"), "", {}, "ErrInvalidInput", "Provided token type is invalid"},
      {"refused", auth::kLogin, kGateway, HttpReply{401, "no"}, kLoginUrl, {}, "ErrInternalError",
       "Error in retriving token for { fs1 } from " + kLoginUrl + " response code 401"},
      {"not JSON", auth::kLogin, kGateway, Ok("<html>"), kLoginUrl, {}, "ErrInternalError",
       "Error in decoding token reply for { fs1 } from " + kLoginUrl},
      {"down", auth::kLogin, kGateway, Down(), kLoginUrl, {}, "ErrInternalError",
       "Error in sending client request { fs1 } to " + kLoginUrl},
      {"control character", auth::kLogin, "gw\n", Ok("{}"), "", {}, "ErrInternalError",
       "New request construction failed for request https://gw\n/api/v1/auth/srv/gettoken"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one for each case, so the count of requests starts from nothing.
    ScriptedOstra ostra(clock);
    ostra.answer = [&](const ScriptedOstra::Request&, int) { return c.reply; };
    pyraerr::Error err;
    if (c.kind == auth::kLogin || c.kind == 4) {
      // Filled with old values beforehand, so the login case shows that the reply's tokens
      // overwrite them.
      auth::TokenResponse reply{"u0", "keep", "keep"};
      err = auth::getOrRefNewTkn(ostra.Client(), c.ip, auth::SrvCredentials{"", "fs1", ""}, reply, c.kind);
      // The other logins that succeed are answered with "{}", which has no tokens to compare.
      if (!err && c.name == "login") {
        EXPECT_EQ(reply.RefToken, "R");
        EXPECT_EQ(reply.AuthToken, "A");
      }
    } else {
      auth::RefTokens reply;
      err = auth::getOrRefNewTkn(ostra.Client(), c.ip, renew, reply, c.kind);
      // Each renewal is answered with one token only, so the field to look at follows from the
      // kind.
      EXPECT_EQ(c.kind == auth::kRenewAccess ? reply.AuthToken : reply.RefToken,
                c.kind == auth::kRenewAccess ? "A2" : "R2");
    }
    EXPECT_EQ(Code(err), c.code.empty() ? "<no error>" : c.code);
    if (!c.code.empty()) {
      EXPECT_EQ(Message(err), c.message);
    }
    auto sent = ostra.Requests();
    if (c.url.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    // Stops the test here if nothing was sent, since the lines below index the first request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, c.url);
    std::vector<std::string> headers;
    for (const auto& [k, v] : sent[0].headers) headers.push_back(k + ": " + v);
    EXPECT_EQ(headers, c.headers);
    // A renewal's body carries both current tokens, although the Authorization header already
    // holds the refresh token.
    EXPECT_EQ(sent[0].body, c.kind == auth::kLogin ? R"({"uid":"","name":"fs1","fdn":""})"
                                                   : R"({"reftoken":"R1","authtoken":"A1"})");
  }
}

// The outer message names only the request and its URL. The transport's own text must stay
// reachable as the one original error beneath it.
TEST(GetOrRefNewTkn, ErrorsKeepTheirCause) {
  runtime::FakeTime clock;
  ScriptedOstra ostra(clock);
  ostra.answer = [](const ScriptedOstra::Request&, int) { return Down(); };
  auth::TokenResponse reply;
  pyraerr::Error err = auth::getOrRefNewTkn(ostra.Client(), kGateway, auth::SrvCredentials{"", "fs1", ""}, reply,
                                            auth::kLogin);
  ASSERT_TRUE(err);
  ASSERT_EQ(err->OrigErrs().size(), 1u);
  EXPECT_EQ(err->OrigErrs()[0]->Error(), "dial tcp 10.0.0.9:9443: connect: connection refused");
}

// ---- RetriveClaimsFromToken ----

TEST(RetriveClaimsFromToken, ReadsClaimsWithoutCheckingThem) {
  // Expired long ago and signed with nothing anyone knows: still read.
  auto claims = auth::RetriveClaimsFromToken(Jwt(R"({"sub":"fs1","exp":1000.75,"scope":["a"]})",
                                                 R"({"alg":"none"})"));
  // Ends the test on failure, since the claims below can be read only from a successful result.
  ASSERT_TRUE(claims.ok()) << claims.error()->Error();
  EXPECT_EQ(claims->at("sub"), base::Any(std::string("fs1")));
  // The fraction survives: numeric claims are not cut to whole seconds when read.
  EXPECT_EQ(claims->at("exp"), base::Any(1000.75));
  EXPECT_EQ(claims->size(), 3u);
}

// Each malformed three-part token spoils one part and keeps the others readable, so the refusal
// can come only from that part. All cases must give the same code, message and cause, whichever
// check failed.
TEST(RetriveClaimsFromToken, RefusesWhatIsNotAToken) {
  const std::string claims = B64Url(R"({"exp":1})");
  const std::string header = B64Url(R"({"alg":"HS256"})");
  // The alphabet case adds "+" and "/", which the URL-safe form replaces with "-" and "_".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no dot", "abcdef"},
      {"two parts", header + "." + claims},
      {"four parts", header + "." + claims + ".sig.more"},
      {"header not JSON", B64Url("alg") + "." + claims + ".sig"},
      {"claims not JSON", header + "." + B64Url("{exp") + ".sig"},
      {"claims an array", header + "." + B64Url("[1]") + ".sig"},
      {"claims null", header + "." + B64Url("null") + ".sig"},
      {"header a string", B64Url(R"("x")") + "." + claims + ".sig"},
      {"standard base64 alphabet", header + "." + claims + "+/.sig"},
      {"padding", header + "." + claims + "==.sig"},
      {"empty", ""},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    auto got = auth::RetriveClaimsFromToken(token);
    ASSERT_FALSE(got.ok());
    // The result carries the general error type. The cast reaches the code and the original
    // errors, and gives null if some other error type came back.
    auto err = std::dynamic_pointer_cast<const pyraerr::ErrorT>(got.error());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code(), "ErrTokenInvalidOrExpired");
    EXPECT_EQ(err->Message(), "Token not valid");
    ASSERT_EQ(err->OrigErrs().size(), 1u);
    EXPECT_EQ(err->OrigErrs()[0]->Error(), "Invalid token");
  }
}

// ---- GetMyToken and the refresh task ----

// A runtime on an injected clock: every wait returns at once and moves the clock on.
struct FakeRuntime {
  // One object is both clock and sleeper, so a timer's wait is what moves the time that later
  // requests and tokens see. It is declared first because the runtime's initialiser uses it.
  std::shared_ptr<runtime::FakeTime> time = std::make_shared<runtime::FakeTime>();
  runtime::Runtime rt{{.threads = 1, .clock = time, .sleeper = time}};
};

struct TokenFixture {
  std::shared_ptr<auth::TokenState> state = std::make_shared<auth::TokenState>();
  // Built from the state, which must be declared before it. The two are checked separately: the
  // state holds the current pair, the place holds the token handed to the caller.
  auth::TokenPlace place{state};
};

// Leaves the scheme at its default, which the expected login URL shows to be https.
auth::ConnInfo Conn(ScriptedOstra& ostra) { return auth::ConnInfo{ostra.Client(), kGateway, "fs1"}; }

// A login and its refresh task on the injected clock, against a scripted OSTRA.
class RefreshTask : public ::testing::Test {
 protected:
  // The order matters: the scripted server and the clock reference below are both initialised from
  // this member's time.
  FakeRuntime f;
  TokenFixture t;
  ScriptedOstra ostra{*f.time};
  const runtime::Clock& clock = *f.time;
};

TEST_F(RefreshTask, HourLongAccessTokenIsRenewedAfter59Minutes) {
  // Written by the answer on whichever thread sends the request, so they are read only after the
  // refresh task has ended.
  std::string renewed, refresh;
  ostra.answer = [&](const ScriptedOstra::Request& r, int n) -> base::Result<HttpReply> {
    // The access token expires first, at 60 minutes, and is due one minute earlier, at 59. Its
    // successor lasts until 119 and is due at 118, just before the refresh token's turn at 119.
    // That is why the third request is again for an access token.
    if (n == 1) return Ok(Pair(refresh = TokenFor(clock, "R1", 2h), TokenFor(clock, "A1", 1h)));
    if (n == 2) return Ok(R"({"authtoken":")" + (renewed = TokenFor(clock, "A2", 1h)) + R"("})");
    // Without a stop the task would go on renewing, since waits on this clock cost no time.
    t.state->StopRefresh();  // the next renewal is the end of the story
    return Ok(r.body);
  };
  ASSERT_FALSE(auth::GetMyToken(t.place, Conn(ostra), f.rt));
  ASSERT_TRUE(t.state->WaitRefreshEnded(10s));

  auto sent = ostra.Requests();
  // Guards the three indexes used below.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].url, kLoginUrl);
  EXPECT_EQ(sent[0].body, R"({"uid":"","name":"fs1","fdn":""})");
  EXPECT_EQ(sent[1].url, "https://gw:9443/api/v1/auth/srv/refauthtkn");
  EXPECT_EQ(sent[1].at, runtime::Duration(59min));
  // A renewal is authorised by the refresh token, not by the access token it replaces.
  EXPECT_EQ(sent[1].Header("Authorization"), refresh);
  // The renewed token is the caller's, and its own timer runs from its own expiry.
  EXPECT_EQ(sent[2].url, "https://gw:9443/api/v1/auth/srv/refauthtkn");
  EXPECT_EQ(sent[2].at, runtime::Duration(118min));
  EXPECT_EQ(t.place.Get(), renewed);
  EXPECT_EQ(t.state->Tokens().AuthToken, renewed);
}

// Thirty seconds is less than the one-minute margin, so both timers are overdue from the start.
// The refresh token goes first and the two kinds then alternate, so neither starves the other.
TEST_F(RefreshTask, ShortLivedTokensAreRenewedAtOnceEachTime) {
  ostra.answer = [&](const ScriptedOstra::Request& r, int n) -> base::Result<HttpReply> {
    if (n == 1) return Ok(Pair(TokenFor(clock, "R", 30s), TokenFor(clock, "A", 30s)));
    if (n == 6) t.state->StopRefresh();
    // The answer is the request's own pair with just the renewed token replaced, named after the
    // request's number so its origin can be told later.
    auth::RefTokens body;
    EXPECT_FALSE(base::JsonUnmarshal(r.body, body));
    (r.url.ends_with("refauthtkn") ? body.AuthToken : body.RefToken) = TokenFor(clock, std::to_string(n), 30s);
    return Ok(base::JsonEncode(body));
  };
  ASSERT_FALSE(auth::GetMyToken(t.place, Conn(ostra), f.rt));
  ASSERT_TRUE(t.state->WaitRefreshEnded(10s));
  EXPECT_TRUE(f.time->sleeps().empty()) << "every timer fired at once";
  EXPECT_EQ(ostra.Paths(), (std::vector<std::string>{"/api/v1/auth/srv/gettoken", "/api/v1/auth/srv/refreftkn",
                                                    "/api/v1/auth/srv/refauthtkn", "/api/v1/auth/srv/refreftkn",
                                                    "/api/v1/auth/srv/refauthtkn", "/api/v1/auth/srv/refreftkn"}));
  // Each renewal carries the refresh token of the one before it.
  auto sent = ostra.Requests();
  // Request 4 must carry the token from request 2. It can be rebuilt here because no sleep has
  // moved the clock.
  EXPECT_EQ(sent[3].Header("Authorization"), TokenFor(clock, "2", 30s));
  // Requests 3 and 5 renewed the access token, so the fifth holds the last one. The sixth was for
  // a refresh token and came with the stop.
  EXPECT_EQ(t.state->Tokens().AuthToken, TokenFor(clock, "5", 30s));
  EXPECT_EQ(t.place.Get(), TokenFor(clock, "5", 30s));
}

// A failed renewal is not repeated as such: the task falls back to the saved login. Requests 3 to
// 6 are logins, each after two seconds, and the success of the sixth starts a new 59-minute timer
// that leads to request 7.
TEST_F(RefreshTask, OstraDownAtRenewalMeansALoginEveryTwoSecondsUntilItAnswers) {
  std::string relogged;
  ostra.answer = [&](const ScriptedOstra::Request&, int n) -> base::Result<HttpReply> {
    switch (n) {
      case 1: return Ok(Pair(TokenFor(clock, "R1", 2h), TokenFor(clock, "A1", 1h)));
      case 2: case 3: case 4: return Down();  // the renewal, then two logins
      // A reply with an error status is retried just like a refused connection.
      case 5: return HttpReply{502, "bad gateway"};
      case 6: return Ok(Pair(TokenFor(clock, "R2", 2h), relogged = TokenFor(clock, "A2", 1h)));
      default: t.state->StopRefresh(); return Down();
    }
  };
  ASSERT_FALSE(auth::GetMyToken(t.place, Conn(ostra), f.rt));
  ASSERT_TRUE(t.state->WaitRefreshEnded(10s));
  EXPECT_EQ(ostra.Paths(), (std::vector<std::string>{"/api/v1/auth/srv/gettoken", "/api/v1/auth/srv/refauthtkn",
                                                    "/api/v1/auth/srv/gettoken", "/api/v1/auth/srv/gettoken",
                                                    "/api/v1/auth/srv/gettoken", "/api/v1/auth/srv/gettoken",
                                                    "/api/v1/auth/srv/refauthtkn"}));
  // The four short waits stand before requests 3, 4, 5 and 6. The stop during request 7 means no
  // further wait is recorded.
  EXPECT_EQ(f.time->sleeps(), (std::vector<runtime::Duration>{59min, 2s, 2s, 2s, 2s, 59min}));
  auto sent = ostra.Requests();
  EXPECT_EQ(sent[2].body, R"({"uid":"","name":"fs1","fdn":""})") << "the saved login request";
  EXPECT_EQ(t.place.Get(), relogged);
}

// Here the server did answer, so the retry is another renewal and not a login, unlike when the
// request itself fails.
TEST_F(RefreshTask, UnreadableRenewedTokenIsTriedAgainAfterTwoSeconds) {
  std::string first;
  ostra.answer = [&](const ScriptedOstra::Request&, int n) -> base::Result<HttpReply> {
    if (n == 1) return Ok(Pair(TokenFor(clock, "R1", 2h), first = TokenFor(clock, "A1", 1h)));
    if (n == 2) return Ok(R"({"authtoken":"not-a-token"})");
    t.state->StopRefresh();
    return Down();
  };
  ASSERT_FALSE(auth::GetMyToken(t.place, Conn(ostra), f.rt));
  ASSERT_TRUE(t.state->WaitRefreshEnded(10s));
  EXPECT_EQ(f.time->sleeps(), (std::vector<runtime::Duration>{59min, 2s}));
  EXPECT_EQ(ostra.Paths().back(), "/api/v1/auth/srv/refauthtkn");
  // Kept as the current token, but never handed to the caller.
  EXPECT_EQ(t.state->Tokens().AuthToken, "not-a-token");
  EXPECT_EQ(t.place.Get(), first);
}

TEST(GetMyToken, FailedLoginStartsNothingAndKeepsThePlace) {
  // A readable token whose expiry is text, so no renewal time can be worked out from it.
  const std::string no_exp = Jwt(R"({"sub":"fs1","exp":"soon"})");
  struct Case {
    std::string name;
    std::function<base::Result<HttpReply>(const runtime::Clock&)> login;
    std::string code, message;
  };
  // The dotless token is the access token and the one without a numeric expiry is the refresh
  // token, each beside a good partner. One bad token of the pair is enough to fail the login.
  const std::vector<Case> cases = {
      {"refused", [](const runtime::Clock&) { return HttpReply{403, "forbidden"}; }, "ErrInternalError",
       "Error in retriving token for { fs1 } from " + kLoginUrl + " response code 403"},
      {"not JSON", [](const runtime::Clock&) { return Ok("token please"); }, "ErrInternalError",
       "Error in decoding token reply for { fs1 } from " + kLoginUrl},
      {"token without a dot", [](const runtime::Clock& c) { return Ok(Pair(TokenFor(c, "R", 2h), "abc")); },
       "ErrTokenInvalidOrExpired", "Token not valid"},
      {"no numeric exp", [&](const runtime::Clock& c) { return Ok(Pair(no_exp, TokenFor(c, "A", 1h))); },
       "ErrTokenInvalidOrExpired", "Token not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt({.threads = 1});  // real time: the first login's task sleeps until the end
    TokenFixture t;
    ScriptedOstra ostra(rt.clock());
    const std::string first = TokenFor(rt.clock(), "A0", 1h);
    ostra.answer = [&](const ScriptedOstra::Request&, int n) {
      // Request 1 is the good login and request 2 the one under test. The first task's renewal is
      // about 59 real minutes away, so it doesn't disturb the count.
      return n == 1 ? Ok(Pair(TokenFor(rt.clock(), "R0", 2h), first)) : c.login(rt.clock());
    };
    ASSERT_FALSE(auth::GetMyToken(t.place, Conn(ostra), rt));
    pyraerr::Error err = auth::GetMyToken(t.place, Conn(ostra), rt);
    EXPECT_EQ(Code(err), c.code);
    EXPECT_EQ(Message(err), c.message);
    // The failed login came after a good one, so this shows the earlier token was left in place
    // and not cleared.
    EXPECT_EQ(t.place.Get(), first);
    EXPECT_EQ(t.state->RefreshTasks(), 1) << "only the first login's task";
    t.state->StopRefresh();
  }
}

TEST_F(RefreshTask, LaterLoginEndsTheEarlierRefreshTask) {
  // The two promises fix the order: this one tells the test that the first task is inside its
  // request, the other lets that request finish once the second login is done. A second renewal
  // with the first refresh token would set it twice, which throws.
  std::promise<void> first_renewal_sent;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int logins = 0;
  std::string first_refresh;
  ostra.answer = [&](const ScriptedOstra::Request& r, int) -> base::Result<HttpReply> {
    if (r.url.ends_with("gettoken")) {
      ++logins;  // only the test thread logs in
      // The numbered id keeps the two logins' tokens apart even if the clock reads the same.
      std::string refresh = TokenFor(clock, "R" + std::to_string(logins), 2h);
      if (logins == 1) first_refresh = refresh;
      return Ok(Pair(refresh, TokenFor(clock, "A" + std::to_string(logins), 1h)));
    }
    // Recognised by its token and not by a request number, since the two tasks' requests may come
    // in either order.
    if (r.Header("Authorization") == first_refresh) {
      first_renewal_sent.set_value();
      released.wait();
      return Ok(R"({"authtoken":"stale"})");
    }
    t.state->StopRefresh();
    return Ok(R"({"authtoken":"late"})");
  };
  ASSERT_FALSE(auth::GetMyToken(t.place, Conn(ostra), f.rt));
  // Without this wait the second login could end the first task before it sent anything, and no
  // stale reply would ever arrive.
  first_renewal_sent.get_future().wait();  // the first task is inside its renewal
  ASSERT_FALSE(auth::GetMyToken(t.place, Conn(ostra), f.rt));
  // Read before the release, so it is the second login's token and the stale reply can't have
  // touched it.
  const std::string second = t.place.Get();
  release.set_value();
  ASSERT_TRUE(t.state->WaitRefreshEnded(10s));
  EXPECT_NE(t.state->Tokens().AuthToken, "stale");
  EXPECT_NE(t.place.Get(), "stale");
  EXPECT_NE(t.place.Get(), "late") << "stopped tasks store nothing";
  EXPECT_EQ(t.place.Get(), second);
}

// The scheme is the caller's, for the login and for the refresh task's requests alike; a gateway
// given as a URL keeps its own.
TEST(GetMyToken, TheCallersSchemeGoesBeforeABareGateway) {
  const struct {
    std::string scheme, ip, url;
  } cases[] = {
      {"https://", "gw:9443", "https://gw:9443"},
      {"http://", "gw:9443", "http://gw:9443"},
      {"http://", "https://gw:9443", "https://gw:9443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + " " + c.ip);
    FakeRuntime f;
    TokenFixture t;
    ScriptedOstra ostra(*f.time);
    ostra.answer = [&](const ScriptedOstra::Request& r, int n) -> base::Result<HttpReply> {
      if (n == 1) return Ok(Pair(TokenFor(*f.time, "R", 2h), TokenFor(*f.time, "A", 1h)));
      // Stopping inside the first renewal leaves exactly two requests, the login and one from the
      // task, which is what the scheme has to be checked on.
      t.state->StopRefresh();
      return Ok(r.body);
    };
    auto info = Conn(ostra);
    info.Ip = c.ip;
    info.Scheme = c.scheme;
    ASSERT_FALSE(auth::GetMyToken(t.place, info, f.rt));
    ASSERT_TRUE(t.state->WaitRefreshEnded(10s));
    auto sent = ostra.Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].url, c.url + "/api/v1/auth/srv/gettoken");
    EXPECT_EQ(sent[1].url, c.url + "/api/v1/auth/srv/refauthtkn");
  }
}

}  // namespace
