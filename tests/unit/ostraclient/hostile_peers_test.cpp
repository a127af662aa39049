// The outbound client against servers that misbehave on purpose: redirects that leave https, endless
// redirects, answers past the caps, silence and trickles, a certificate for another name, and the
// program's stop. Each server is real (TLS of the test PKI, or plain TCP on loopback).
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostile_server.hpp"
#include "ostraclient/http_client.hpp"
#include "ostraclient/url.hpp"
#include "pki.hpp"
#include "sanitizers.hpp"
#include "runtime/fake_time.hpp"
#include "runtime/runtime.hpp"
#include "tls/certs.hpp"

namespace {

using namespace std::chrono_literals;
using ostraclient::AgentHttpClient;
using ostraclient_test::GetPki;
using ostraclient_test::HeaderOf;
using ostraclient_test::HostileServer;
using ostraclient_test::Peer;

AgentHttpClient Client(std::chrono::milliseconds timeout = 300s) {
  ostraclient::ClientSettings settings;
  settings.roots = tls::ParseCertificates(GetPki().Text("ca.crt"));
  auto pair = tls::LoadKeyPair(GetPki().Path("brel.crt"), GetPki().Path("brel.key"));
  if (pair.ok()) settings.key_pair = std::move(*pair);
  settings.timeout = timeout;
  return AgentHttpClient(std::move(settings));
}

std::unique_ptr<HostileServer> Tls(HostileServer::Serve serve) {
  return std::make_unique<HostileServer>(GetPki().Path("ostra.crt"), GetPki().Path("ostra.key"), std::move(serve));
}
std::unique_ptr<HostileServer> Plain(HostileServer::Serve serve) {
  return std::make_unique<HostileServer>("", "", std::move(serve));
}

// Reads the request (and its body, by its length) and answers with `answer`.
HostileServer::Serve Answering(std::string answer) {
  return [answer](Peer& p) {
    std::string head = p.ReadHead();
    if (head.empty()) return;
    std::string length = HeaderOf(head, "Content-Length");
    if (!length.empty()) p.ReadBody(std::stoul(length));
    p.Write(answer);
  };
}

std::string Redirect(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nend";

const AgentHttpClient::Headers kJsonWithToken = {{"Content-Type", "application/json"}, {"Authorization", "tok3n"}};

std::string Method(const std::string& head) { return head.substr(0, head.find(' ')); }

long MaxRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

TEST(RedirectTargets, ResolveAgainstTheUrlThatAnswered) {
  auto base = ostraclient::ParseUrl("https://ostra:9443/api/v1/auth/srv/gettoken?x=1#frag");
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base->target, "/api/v1/auth/srv/gettoken?x=1");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://other/x", "http://other/x"},
      {"//other:8443/x", "https://other:8443/x"},
      {"/top?q=2", "https://ostra:9443/top?q=2"},
      {"refreftkn", "https://ostra:9443/api/v1/auth/srv/refreftkn"},
      {"../../config/./srv/getagtconf#f", "https://ostra:9443/api/v1/config/srv/getagtconf"},
      {"../../../../../x", "https://ostra:9443/x"},
      {"?y=3", "https://ostra:9443/api/v1/auth/srv/gettoken?y=3"},
  };
  for (const auto& [reference, want] : cases) EXPECT_EQ(ostraclient::ResolveReference(*base, reference), want) << reference;

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"ftp://ostra/x", "unsupported protocol scheme \"ftp\""},
      {"https://user:pw@ostra/x", "user information in a URL is not supported"},
      {"https://ostra:0/x", "invalid port \":0\" after host"},
      {"https://ostra:65536/x", "invalid port \":65536\" after host"},
      {"https:///x", "http: no Host in request URL"},
      {"https://ostra/a\r\nX-Injected: 1", "net/url: invalid control character in URL"},
  };
  for (const auto& [text, why] : refused) {
    auto url = ostraclient::ParseUrl(text);
    ASSERT_FALSE(url.ok()) << text;
    EXPECT_EQ(url.error()->Error(), why);
  }
  auto v6 = ostraclient::ParseUrl("HTTPS://[::1]:8443");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->Authority(), "[::1]:8443");
  EXPECT_EQ(v6->target, "/");
}

// A registration or token renewal told to go on over plain HTTP fails before a byte reaches the plain
// listener, whatever the status and wherever the Location points.
TEST(HostileOstra, RedirectsNeverLeaveHttps) {
  auto plain = Plain(Answering(kOk));
  const std::string to_plain = plain->Url("/api/v1/dashboard/register");
  const std::string to_plain_by_address = "http://127.0.0.1:" + std::to_string(plain->port()) + "/x";
  struct Case {
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {301, to_plain}, {302, to_plain}, {303, to_plain}, {307, to_plain}, {308, to_plain},
      {307, to_plain_by_address}, {301, "ftp://localhost/x"}, {302, "HTTP://localhost:1/x"},
  };
  AgentHttpClient client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to " + c.location);
    auto ostra = Tls(Answering(Redirect(c.status, c.location)));
    const std::string url = ostra->Url("/api/v1/dashboard/register");
    auto reply = client.Do("POST", url, kJsonWithToken, R"({"name":"brel"})");
    ASSERT_FALSE(reply.ok()) << reply->status;
    EXPECT_EQ(reply.error()->Error(), "Post \"" + url + "\": redirect to \"" + c.location + "\" refused: it leaves https");
    EXPECT_EQ(ostra->heads().size(), 1u);
  }
  EXPECT_EQ(plain->connections(), 0);
}

// Go's rule with today's count: ten redirects are followed, the eleventh ends the request.
TEST(HostileOstra, TenRedirectsAreFollowedAndTheEleventhRefused) {
  for (int chain : {10, 11}) {
    SCOPED_TRACE(chain);
    auto ostra = Tls([chain](Peer& p) {
      std::string head = p.ReadHead();
      int hop = std::stoi(head.substr(head.find("/hop/") + 5));
      p.Write(hop < chain ? Redirect(302, "/hop/" + std::to_string(hop + 1)) : kOk);
    });
    auto reply = Client().Do("GET", ostra->Url("/hop/0"), {}, "");
    if (chain == 10) {
      ASSERT_TRUE(reply.ok()) << reply.error()->Error();
      EXPECT_EQ(reply->body, "end");
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error()->Error(), "Get \"" + ostra->Url("/hop/0") + "\": stopped after 10 redirects");
    }
    EXPECT_EQ(ostra->heads().size(), 11u);
  }
}

// What a followed redirect sends: POST becomes GET without its body on 301 to 303, 307 and 308 send
// the same again, credentials stay with the host and port they were given for, and a plain http URL
// the caller chose may move to http or https.
TEST(HostileOstra, FollowedRedirectsSendWhatTheyShould) {
  struct Case {
    const char* name;
    bool origin_tls, target_tls, same_server;
    int status;
    std::string method;  // arriving at the target
    bool body, token;
  };
  const std::vector<Case> cases = {
      {"301 https to https", true, true, false, 301, "GET", false, false},
      {"303 https to https", true, true, false, 303, "GET", false, false},
      {"307 https to https", true, true, false, 307, "POST", true, false},
      {"308 within one server keeps the token", true, true, true, 308, "POST", true, true},
      {"302 within one server", true, true, true, 302, "GET", false, true},
      {"plain URL to https", false, true, false, 307, "POST", true, false},
      {"plain URL to plain", false, false, false, 308, "POST", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = c.target_tls ? Tls(Answering(kOk)) : Plain(Answering(kOk));
    const std::string location = c.same_server ? "/final" : target->Url("/final");
    auto origin_serve = [&](Peer& p) {
      std::string head = p.ReadHead();
      if (head.starts_with("POST /start")) {
        p.ReadBody(std::stoul(HeaderOf(head, "Content-Length")));
        p.Write(Redirect(c.status, location));
      } else {
        p.Write(kOk);  // the redirected request, when it comes back here
      }
    };
    auto origin = c.origin_tls ? Tls(origin_serve) : Plain(origin_serve);
    auto reply = Client().Do("POST", origin->Url("/start"), kJsonWithToken, R"({"a":1})");
    ASSERT_TRUE(reply.ok()) << reply.error()->Error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "end");
    auto heads = (c.same_server ? origin : target)->heads();
    ASSERT_EQ(heads.size(), c.same_server ? 2u : 1u);
    const std::string& arrived = heads.back();
    EXPECT_EQ(Method(arrived), c.method);
    EXPECT_EQ(HeaderOf(arrived, "Content-Length"), c.body ? "7" : "");
    EXPECT_EQ(HeaderOf(arrived, "Content-Type"), c.body ? "application/json" : "");
    EXPECT_EQ(HeaderOf(arrived, "Authorization"), c.token ? "tok3n" : "");
  }
}

// Answers past the caps end at the cap: a declared length at once, an endless body at 16 MiB, an
// endless header block at 64 KiB; the process never holds more than a cap's worth.
TEST(HostileOstra, AnswersPastTheirCapsAreRefusedWithoutBeingHeld) {
  const std::string kBodyCap = "the answer's body is over the limit of 16 MiB; refused";
  auto endless = [](std::string head, std::function<std::string()> piece) {
    return [head, piece](Peer& p) {
      if (p.ReadHead().empty() || !p.Write(head)) return;
      while (p.Write(piece())) {
      }
    };
  };
  const std::string zeros(64 << 10, '0');
  char chunk_head[32];
  std::snprintf(chunk_head, sizeof chunk_head, "%zx\r\n", zeros.size());
  const std::string chunk = chunk_head + zeros + "\r\n";
  struct Case {
    const char* name;
    HostileServer::Serve serve;
    std::string error, body_error;  // one of them
  };
  const std::vector<Case> cases = {
      {"1 GiB declared", endless("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", [&] { return zeros; }), "",
       kBodyCap},
      {"chunks without end", endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", [&] { return chunk; }), "",
       kBodyCap},
      {"body until the connection ends", endless("HTTP/1.1 200 OK\r\n\r\n", [&] { return zeros; }), "", kBodyCap},
      {"header block without end", endless("HTTP/1.1 200 OK\r\n", [] { return "X-Pad: " + std::string(1000, 'p') + "\r\n"; }),
       "the answer's header block is over the limit of 64 KiB; refused", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ostra = Tls(c.serve);
    const long rss_before = MaxRssKiB();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string url = ostra->Url("/api/v1/config/srv/getagtconf");
    auto reply = Client().Do("POST", url, {}, "{}");
    if (!c.error.empty()) {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error()->Error(), "Post \"" + url + "\": " + c.error);
    } else {
      ASSERT_TRUE(reply.ok()) << reply.error()->Error();
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body_error, c.body_error);
      EXPECT_LE(reply->body.size(), std::size_t{16} << 20);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    if (!kUnderSanitizers) {
      EXPECT_LT(MaxRssKiB() - rss_before, 64 * 1024) << "KiB more at the peak";
    }
  }
}

// Silence and trickles end at the request's limit, without spinning meanwhile; a trickling body
// leaves the status that came and names the limit as the body's failure.
TEST(HostileOstra, SilentAndTricklingServersEndAtTheLimit) {
  auto trickle = [](std::string head) {
    return [head](Peer& p) {
      if (p.ReadHead().empty() || !p.Write(head)) return;
      while (!p.stopping() && p.Write("x")) std::this_thread::sleep_for(50ms);
    };
  };
  struct Case {
    const char* name;
    bool tls;
    HostileServer::Serve serve;
    bool head_arrives;
  };
  const std::vector<Case> cases = {
      {"accepts and never starts TLS", false, [](Peer& p) { p.Silence(); }, false},
      {"TLS, then silence", true, [](Peer& p) { p.Silence(); }, false},
      {"a head that trickles", true, trickle("HTTP/1.1 200 OK\r\nX-Slow: "), false},
      {"a body that trickles", true, trickle("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"), true},
  };
  constexpr auto kLimit = 800ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = c.tls ? Tls(c.serve) : Plain(c.serve);
    // The plain server is asked for https: it takes the connection and never answers the handshake.
    const std::string url = "https://localhost:" + std::to_string(server->port()) + "/api/v1/auth/srv/refauthtkn";
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = Client(kLimit).Do("POST", url, kJsonWithToken, "{}");
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string why = "Operation timed out after ";
    if (c.head_arrives) {
      ASSERT_TRUE(reply.ok()) << reply.error()->Error();
      EXPECT_EQ(reply->status, 200);
      EXPECT_TRUE(reply->body_error.starts_with(why)) << reply->body_error;
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_TRUE(reply.error()->Error().starts_with("Post \"" + url + "\": " + why)) << reply.error()->Error();
    }
    EXPECT_GE(took, kLimit);
    EXPECT_LT(took, kLimit + 3s);
    EXPECT_LT(CpuSeconds() - cpu0, 0.5) << "seconds of CPU while waiting";
  }
}

// The limit is kept on the runtime's clock: a clock that has moved on 300 s ends the request, whatever
// the wall clock says.
TEST(HostileOstra, TheLimitRunsOnTheRuntimesClock) {
  auto ostra = Tls([](Peer& p) { p.Silence(); });
  auto fake = std::make_shared<runtime::FakeTime>();
  runtime::Runtime rt({.threads = 1, .clock = fake, .sleeper = fake});
  const std::string url = ostra->Url("/api/v1/config/srv/getagtconf");
  const auto t0 = std::chrono::steady_clock::now();
  auto reply = Client().Do(rt, "POST", url, {}, "{}");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error()->Error(), "Post \"" + url + "\": Operation timed out after 300000 milliseconds with 0 bytes received");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(fake->sleeps(), std::vector<runtime::Duration>{300s});
}

TEST(HostileOstra, ACertificateForAnotherNameIsRefusedBeforeTheRequest) {
  auto ostra = Tls(Answering(kOk));  // its certificate names localhost only
  const std::string url = "https://127.0.0.1:" + std::to_string(ostra->port()) + "/api/v1/config/srv/getagtconf";
  auto reply = Client().Do("POST", url, kJsonWithToken, "{}");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error()->Error(),
            "Post \"" + url + "\": SSL: no alternative certificate subject name matches target host name '127.0.0.1'");
  EXPECT_TRUE(ostra->heads().empty());
}

// The program's stop ends a request in flight at once, and one asked for afterwards is not started.
TEST(HostileOstra, TheProgramsStopCutsARequestShort) {
  auto ostra = Tls([](Peer& p) {
    p.ReadHead();
    p.Silence();
  });
  runtime::Runtime rt({.threads = 1});
  AgentHttpClient client = Client();  // the 300 s limit
  const std::string url = ostra->Url("/api/v1/auth/srv/gettoken");
  base::Result<ostraclient::HttpReply> reply = base::NewError("not run");
  std::thread caller([&] { reply = client.Do(rt, "POST", url, {}, "{}"); });
  for (int i = 0; i < 500 && ostra->heads().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ostra->heads().size(), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  rt.Stop();
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  const std::string cut = "Post \"" + url + "\": request cut short: the program is stopping";
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error()->Error(), cut);
  auto later = client.Do(rt, "POST", url, {}, "{}");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error()->Error(), cut);
  EXPECT_EQ(ostra->connections(), 1);
}

}  // namespace
