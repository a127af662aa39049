// The HTTPS server over HTTP/1.x with real TLS clients: mutual TLS, the answers' default fields,
// keep-alive rules, limits, timeouts and the graceful shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "test_client.hpp"
#include "test_server.hpp"

namespace {

using Opts = TestTlsClient::Options;

// The certificate pair is the only option set; with the rest at their defaults the server settles
// on http/1.1, which a test below checks.
Opts WithCert() {
  const auto& pki = testpki::Get();
  return Opts{pki.client_crt, pki.client_key};
}

// Writes Content-Length even for an empty body. `extra` holds whole field lines, each with its own
// "\r\n", because the blank line that ends the header follows it directly. Target and fields go
// out as given, so a test can send broken ones.
std::string Post(const std::string& target, const std::string& body = "", const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

TEST(HttpsServer, ClientCertificatesAreRequiredAndChecked) {
  TestServer server;
  const auto& pki = testpki::Get();
  struct Case {
    const char* name;
    Opts opts;
    bool served;
  };
  const Case cases[] = {
      {"trusted client, TLS 1.3", WithCert(), true},
      {"trusted client, TLS 1.2", Opts{pki.client_crt, pki.client_key, "http/1.1", true}, true},
      {"no certificate, TLS 1.3", Opts{}, false},
      {"no certificate, TLS 1.2", Opts{"", "", "http/1.1", true}, false},
      {"stranger's certificate", Opts{pki.stranger_crt, pki.stranger_key}, false},
      {"server certificate as client certificate", Opts{pki.server_crt, pki.server_key}, true},
  };
  for (const Case& c : cases) {
    // The constructor does the handshake. Under TLS 1.2 the client's certificate is checked before
    // the handshake ends, so a refusal already shows there; the chain of checks below counts a
    // failure at any step as not served.
    TestTlsClient client(server.port(), c.opts);
    // Under TLS 1.3 a refused certificate shows only on the first read.
    bool served = client.handshake_ok() && client.Write(Post("/echo", "x")) &&
                  client.ReadSome().starts_with("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(served, c.served) << c.name;
  }
}

TEST(HttpsServer, AnswersWithThePeersDefaultFields) {
  TestServer server;
  TestTlsClient client(server.port(), WithCert());
  ASSERT_TRUE(client.handshake_ok());
  EXPECT_EQ(client.alpn(), "http/1.1");
  // The escape %2F comes back undecoded, so the query reaches the handler as sent. The echoed text
  // "POST /echo a=%2F1 HTTP/1.1 [hello]" is 34 bytes, which is the Content-Length expected.
  ASSERT_TRUE(client.Write(Post("/echo?a=%2F1", "hello")));
  std::string reply = client.ReadSome();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\nDate: ")) << reply;
  EXPECT_NE(reply.find("\r\nContent-Length: 34\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                       "POST /echo a=%2F1 HTTP/1.1 [hello]"), std::string::npos)
      << reply;

  ASSERT_TRUE(client.Write(Post("/binary")));
  reply = client.ReadSome();
  EXPECT_NE(reply.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << reply;

  ASSERT_TRUE(client.Write(Post("/nothing")));
  reply = client.ReadSome();
  // The order of the fields is part of the check: here Date follows the content fields, while the
  // 200 above has it first. The length 19 is the 18 characters of the text and its newline.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "X-Content-Type-Options: nosniff\r\nDate: "))
      << reply;
  EXPECT_TRUE(reply.ends_with("\r\nContent-Length: 19\r\n\r\n404 page not found\n")) << reply;
}

TEST(HttpsServer, KeepAliveFollowsTheRequest) {
  TestServer server;
  struct Case {
    const char* name;
    std::string request;
    bool closes;
    const char* connection;  // the Connection field of the answer, "" for none
  };
  // HTTP/1.1 keeps a connection by default and HTTP/1.0 closes by default, so only a departure
  // from the default has to be announced in a Connection field.
  const Case cases[] = {
      {"HTTP/1.1 stays open", Post("/echo"), false, ""},
      {"HTTP/1.1 with close", Post("/echo", "", "Connection: close\r\n"), true, "close"},
      {"HTTP/1.0 closes", "POST /echo HTTP/1.0\r\n\r\n", true, ""},
      {"HTTP/1.0 keep-alive", "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
  };
  for (const Case& c : cases) {
    TestTlsClient client(server.port(), WithCert());
    ASSERT_TRUE(client.Write(c.request)) << c.name;
    std::string reply = client.ReadSome();
    std::size_t at = reply.find("\r\nConnection: ");
    // 14 is the length of "\r\nConnection: ". The search for the line's end starts at at + 2 to
    // get past the line break the match begins with; for "close" it lands at at + 19, which leaves
    // 5 characters.
    std::string connection = at == std::string::npos ? "" : reply.substr(at + 14, reply.find("\r\n", at + 2) - at - 14);
    EXPECT_EQ(connection, c.connection) << c.name << "\n" << reply;
    EXPECT_EQ(client.ClosedByPeer(300), c.closes) << c.name;
  }
}

TEST(HttpsServer, RejectsMalformedAndOversizedRequests) {
  hubward::server::ServerOptions opts;
  // The test pins both sides of a margin over max_header_bytes: a value of 1024 + 4096 = 5120
  // bytes is refused, while one of 1024 bytes passes at the end although the whole header is
  // longer than 1024.
  opts.max_header_bytes = 1024;
  opts.max_body_bytes = 100;
  TestServer server(opts);
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // the whole answer, the connection then closes
  };
  // These answers carry neither Date nor Content-Length, so the close marks the body's end; that
  // is why the cases read to the end and compare the whole text.
  auto plain = [](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
  };
  const Case cases[] = {
      {"header over the limit", Post("/echo", "", "X-Big: " + std::string(1024 + 4096, 'a') + "\r\n"),
       plain("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
      {"body over the limit", Post("/echo", std::string(101, 'b')),
       plain("413 Request Entity Too Large", "413 Request Entity Too Large")},
      {"HTTP/1.1 without Host", "POST /echo HTTP/1.1\r\n\r\n",
       plain("400 Bad Request: missing required Host header", "400 Bad Request: missing required Host header")},
      {"bad escape in the path", Post("/a%zz"), plain("400 Bad Request", "400 Bad Request")},
      {"garbage", "HELLO\r\n\r\n", plain("400 Bad Request", "400 Bad Request")},
      {"unknown transfer coding", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       plain("501 Not Implemented", "Unsupported transfer encoding")},
  };
  for (const Case& c : cases) {
    TestTlsClient client(server.port(), WithCert());
    ASSERT_TRUE(client.Write(c.request)) << c.name;
    EXPECT_EQ(client.ReadToEnd(2000), c.reply) << c.name;
  }
  // A header just within the limit is served.
  TestTlsClient client(server.port(), WithCert());
  ASSERT_TRUE(client.Write(Post("/echo", "", "X-Big: " + std::string(1024, 'a') + "\r\n")));
  EXPECT_TRUE(client.ReadSome().starts_with("HTTP/1.1 200 OK"));
}

// An answer that ends the connection while the client is still sending its request must reach a
// client that first sends everything and then reads: closing with its bytes unread would reset the
// connection, and the reset can take the answer with it. Many rounds, since the loss is a race.
TEST(HttpsServer, RefusalThatEndsTheConnectionReachesAClientStillSending) {
  hubward::server::ServerOptions opts;
  opts.max_body_bytes = 64 * 1024;
  TestServer server(opts);  // headers: the default 1 MiB
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  // The sizes pass the limits by far: 1100000 bytes of value against the default header limit of
  // 1048576, and 307200 bytes of body against 65536. In the third case the first line is already
  // bad, with 300 KiB still to come.
  const Case cases[] = {
      {"1.1 MB header block", Post("/echo", "", "X-Big: " + std::string(1'100'000, 'h') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"body over the limit", Post("/echo", std::string(300 * 1024, 'b')), "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"garbage followed by more", "HELLO\r\n\r\n" + std::string(300 * 1024, 'g'), "HTTP/1.1 400 Bad Request\r\n"},
  };
  constexpr int kRounds = 30;
  for (const Case& c : cases) {
    int lost = 0;
    std::string last;
    for (int i = 0; i < kRounds; ++i) {
      TestTlsClient client(server.port(), WithCert());
      timeval tv{10, 0};  // a server that neither reads nor closes fails the round rather than the run
      ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      bool sent = client.Write(c.request);
      std::string reply = client.ReadToEnd(5000);
      if (!sent || !reply.starts_with(c.status_line)) {
        ++lost;
        last = reply.substr(0, 80);
      }
    }
    EXPECT_EQ(lost, 0) << c.name << ": answers lost in " << kRounds << " rounds; last reply: " << last;
  }
}

// What is read and dropped after such an answer is bounded: a client that goes on sending is cut
// off within seconds.
TEST(HttpsServer, DrainAfterARefusalIsBounded) {
  TestServer server;
  TestTlsClient client(server.port(), WithCert());
  timeval tv{10, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(client.Write("HELLO\r\n\r\n"));
  const std::string chunk(64 * 1024, 'g');
  // The clock starts after the refused request is sent. The loop ends when a write fails, which
  // the server's close brings about; 20 seconds is only the loop's own stop, and the limit checked
  // is 5.
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (client.Write(chunk) && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) sent += chunk.size();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << sent << " bytes taken";
}

TEST(HttpsServer, ChunkedBodiesAndContinueAreHandled) {
  TestServer server;
  TestTlsClient client(server.port(), WithCert());
  ASSERT_TRUE(client.Write("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  // The exact match shows that the server sends the interim answer alone and waits: the two body
  // bytes are not sent yet.
  EXPECT_EQ(client.ReadSome(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Write("hi"));
  EXPECT_NE(client.ReadSome().find("[hi]"), std::string::npos);
  // Chunks of 3 and 2 bytes must reach the handler joined as "abcde". The request is sent on the
  // connection just used, so the server must have consumed the first body exactly.
  ASSERT_TRUE(client.Write("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_NE(client.ReadSome().find("[abcde]"), std::string::npos);
}

TEST(HttpsServer, ReadTimeoutClosesSlowAndIdleClients) {
  hubward::server::ServerOptions opts;
  opts.read_timeout = std::chrono::milliseconds(300);
  TestServer server(opts);
  TestTlsClient partial(server.port(), WithCert());
  ASSERT_TRUE(partial.Write("POST /echo HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_TRUE(partial.ClosedByPeer(2000));

  TestTlsClient idle(server.port(), WithCert());
  ASSERT_TRUE(idle.Write(Post("/echo")));
  EXPECT_TRUE(idle.ReadSome().starts_with("HTTP/1.1 200"));
  // 100 ms is inside the timeout of 300 ms, so the connection is still open after the answer; the
  // next check covers its expiry.
  EXPECT_FALSE(idle.ClosedByPeer(100));
  EXPECT_TRUE(idle.ClosedByPeer(2000));
}

TEST(HttpsServer, AnswerPastTheWriteTimeoutIsNotSent) {
  hubward::server::ServerOptions opts;
  opts.write_timeout = std::chrono::milliseconds(200);
  TestServer server(opts);
  TestTlsClient client(server.port(), WithCert());
  // The handler needs 400 ms and the answer is due within 200, so the client sees a close with no
  // bytes at all.
  ASSERT_TRUE(client.Write(Post("/slow?ms=400")));
  EXPECT_EQ(client.ReadToEnd(3000), "");
}

TEST(HttpsServer, HandlerExceptionClosesTheConnection) {
  TestServer server;
  TestTlsClient client(server.port(), WithCert());
  ASSERT_TRUE(client.Write(Post("/panic")));
  EXPECT_EQ(client.ReadToEnd(2000), "");
}

TEST(HttpsServer, ShutdownClosesIdleConnectionsAndWaitsForRequests) {
  auto server = std::make_unique<TestServer>();
  TestTlsClient idle(server->port(), WithCert());
  ASSERT_TRUE(idle.Write(Post("/echo")));
  ASSERT_TRUE(idle.ReadSome().starts_with("HTTP/1.1 200"));

  const int started_before = g_slow_started.Get();
  const int finished_before = g_slow_finished.load();
  TestTlsClient busy(server->port(), WithCert());
  ASSERT_TRUE(busy.Write(Post("/slow?ms=700")));
  // The stop may start only when the handler runs; earlier, it could come before the request has
  // been read.
  ASSERT_TRUE(g_slow_started.WaitAbove(started_before));

  // What the stop returns after tells whether it waited for the handler.
  auto stopped = std::async(std::launch::async, [&] {
    server->Stop();
    return g_slow_finished.load();
  });
  // The idle connection has to go within 500 ms while the busy one needs about 700, so it is not
  // kept until the requests are done.
  EXPECT_TRUE(idle.ClosedByPeer(500));

  // The request did not ask for a close; the shutdown adds the field and ends the connection after
  // the answer, so ReadToEnd returns.
  std::string reply = busy.ReadToEnd(3000);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("slow 700")) << reply;
  // One more finished handler at the moment Stop returned shows that the stop waited for it.
  EXPECT_EQ(stopped.get(), finished_before + 1);
  EXPECT_EQ(server->result(), nullptr);

  TestTlsClient late(server->port(), WithCert());
  EXPECT_FALSE(late.handshake_ok());
}

TEST(HttpsServer, ListenErrorsUseThePeersWords) {
  TestServer first;
  hubward::server::ServerOptions opts;
  opts.addr = "127.0.0.1:" + std::to_string(first.port());
  hubward::server::HttpsServer second(first.rt(), opts, TestHandler);
  const auto& pki = testpki::Get();
  // Block returns when the serve ends, which here is at once, as the listen fails. The certificate
  // and key are a matching pair, which leaves the address as the cause.
  base::Error err = first.rt().Block(second.ServeTLS({}, pki.server_crt, pki.server_key));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "listen tcp " + opts.addr + ": bind: address already in use");

  struct Case {
    const char* addr;
    const char* want;
  };
  // Both ports are bad in themselves: one is no number, the other lies above 65535, and the
  // wording differs.
  for (Case c : {Case{":abc", "listen tcp: address tcp/abc: unknown port"},
                 Case{":70000", "listen tcp: address 70000: invalid port"}}) {
    opts.addr = c.addr;
    hubward::server::HttpsServer s(first.rt(), opts, TestHandler);
    base::Error e = first.rt().Block(s.ServeTLS({}, pki.server_crt, pki.server_key));
    ASSERT_TRUE(e) << c.addr;
    EXPECT_EQ(e->Error(), c.want);
  }
}

// The serve waits on the loop: a runtime whose blocking executor has a single thread still runs
// other blocking work while the server serves, and serves while that work runs.
TEST(HttpsServer, ServingHoldsNoBlockingThread) {
  // Declared before the server, whose hook refers to it, so it is destroyed after the server. A
  // promise takes one value, so the hook must run once.
  std::promise<void> serving;
  hubward::server::ServerOptions opts;
  opts.on_serving = [&serving] { serving.set_value(); };
  TestServer server(opts, {}, {.threads = 1, .blocking = {.max_threads = 1}});
  ASSERT_EQ(serving.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // If an assertion ends the test early, destroying this promise wakes the held thread, and this
  // happens before the server, declared earlier, is torn down.
  std::promise<void> release;
  auto held = [released = release.get_future().share()] {
    released.wait();
    return 7;
  };
  // Takes the one blocking thread until `release` is set. Were the serve itself holding that
  // thread, this work would stay queued and the wait at the end would time out.
  auto offloaded = boost::asio::co_spawn(server.rt().executor(), server.rt().Offload(held), boost::asio::use_future);
  TestTlsClient client(server.port(), WithCert());
  ASSERT_TRUE(client.Write(Post("/echo")));
  EXPECT_TRUE(client.ReadSome().starts_with("HTTP/1.1 200"));
  release.set_value();
  ASSERT_EQ(offloaded.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(offloaded.get(), 7);
}

// A stop at any point of the start (before the serve, while it listens, while the key pair loads,
// once it serves) ends the serve with no error and leaves nothing listening.
TEST(HttpsServer, ShutdownRacingTheStartEndsTheServeCleanly) {
  const auto& pki = testpki::Get();
  runtime::Runtime rt({.threads = 2});
  struct Case {
    bool stop_first;
    std::chrono::microseconds delay;
  };
  // The delays aim at the points of the start named above: none at all, 200 microseconds, 2 and 20
  // milliseconds. Which point each one hits depends on timing, so the checks have to hold for any
  // of them.
  for (Case c : {Case{true, {}}, Case{false, {}}, Case{false, std::chrono::microseconds(200)},
                 Case{false, std::chrono::milliseconds(2)}, Case{false, std::chrono::milliseconds(20)}}) {
    hubward::server::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    auto server = std::make_shared<hubward::server::HttpsServer>(rt, opts, TestHandler);
    // This case calls Shutdown twice, before the serve and again below; the second call must do no
    // harm.
    if (c.stop_first) server->Shutdown();
    auto served = boost::asio::co_spawn(rt.executor(), server->ServeTLS({}, pki.server_crt, pki.server_key),
                                        boost::asio::use_future);
    std::this_thread::sleep_for(c.delay);
    server->Shutdown();
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.delay.count();
    EXPECT_EQ(served.get(), nullptr) << c.delay.count();
    if (c.stop_first) {
      EXPECT_EQ(server->port(), 0);
    }
    // In the other cases the stop may come before or after the bind. Only a port that was bound
    // can be tried for a late connection.
    if (server->port() != 0) {
      TestTlsClient late(server->port(), WithCert());
      EXPECT_FALSE(late.handshake_ok()) << c.delay.count();
    }
  }
}

TEST(TlsContext, KeyPairErrorsUseThePeersWords) {
  const auto& pki = testpki::Get();
  struct Case {
    std::string cert, key, want;
  };
  // Each row has one thing wrong. A directory can be opened but not read, hence "read" in place of
  // "open"; a key file given as the certificate is PEM of the wrong kind; the last pair is well
  // formed but belongs to different keys.
  const Case cases[] = {
      {pki.dir + "/absent.pem", pki.server_key, "open " + pki.dir + "/absent.pem: no such file or directory"},
      {pki.server_crt, pki.dir, "read " + pki.dir + ": is a directory"},
      {pki.server_key, pki.server_key, "tls: failed to find any PEM data in certificate input"},
      {pki.server_crt, pki.server_crt, "tls: failed to find any PEM data in key input"},
      {pki.server_crt, pki.client_key, "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    auto ctx = tls::NewServerContext({}, c.cert, c.key);
    ASSERT_FALSE(ctx.ok()) << c.want;
    EXPECT_EQ(ctx.error()->Error(), c.want);
  }
}

TEST(TlsContext, Http2RulesForAnExplicitSuiteList) {
  struct Case {
    std::vector<std::uint16_t> suites;
    const char* want;  // nullptr: accepted
  };
  // Two rules are tested. The list must hold 0xC02F or 0xC02B; 0xC030 alone is not enough. And an
  // approved suite may not follow an unapproved one: in {0x009C, 0xC02F} index 1 breaks this,
  // while {0xC02B, 0x002F, 0x000A} is fine since the unapproved ones come last. An empty list
  // passes, and a repeated suite too.
  const Case cases[] = {
      {{}, nullptr},
      {{0xC02F}, nullptr},
      {{0xC02B, 0x002F, 0x000A}, nullptr},
      {{0xC030, 0xC02F, 0xC02F}, nullptr},
      {{0xC013}, "http2: TLSConfig.CipherSuites is missing an HTTP/2-required AES_128_GCM_SHA256 cipher (need at "
                 "least one of TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 or TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256)."},
      {{0xC030}, "http2: TLSConfig.CipherSuites is missing an HTTP/2-required AES_128_GCM_SHA256 cipher (need at "
                 "least one of TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 or TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256)."},
      {{0x009C, 0xC02F}, "http2: TLSConfig.CipherSuites index 1 contains an HTTP/2-approved cipher suite (0xc02f), "
                         "but it comes after unapproved cipher suites. With this configuration, clients that don't "
                         "support previous, approved cipher suites from this list will fail."},
      {{0xC02F, 0x0005, 0xCCA8}, "http2: TLSConfig.CipherSuites index 2 contains an HTTP/2-approved cipher suite "
                                 "(0xcca8), but it comes after unapproved cipher suites. With this configuration, "
                                 "clients that don't support previous, approved cipher suites from this list will fail."},
  };
  for (const Case& c : cases) {
    base::Error err = tls::CheckHttp2Suites(c.suites);
    if (c.want == nullptr) {
      EXPECT_FALSE(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Error(), c.want);
    }
  }
}

TEST(HttpsServer, ConfiguredSuitesDecideTls12) {
  TestServer server({}, {0xC02B, 0xC009});  // ECDSA suites: the test server key is P-256
  const auto& pki = testpki::Get();
  struct Case {
    const char* cipher;
    bool ok;
  };
  for (Case c : {Case{"ECDHE-ECDSA-AES128-GCM-SHA256", true}, Case{"ECDHE-ECDSA-AES128-SHA", true},
                 Case{"ECDHE-ECDSA-AES256-GCM-SHA384", false}, Case{"ECDHE-ECDSA-CHACHA20-POLY1305", false}}) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // The cipher list applies up to TLS 1.2. Without this ceiling both sides could agree on TLS
    // 1.3, whose suites are set elsewhere, and the cases expected to fail could connect.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, c.cipher);
    // The server demands a client certificate, so without it the handshakes would fail whatever
    // the cipher.
    SSL_CTX_use_certificate_file(ctx, pki.client_crt.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, pki.client_key.c_str(), SSL_FILETYPE_PEM);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Each client offers a single cipher, so the handshake works just when that one is among the
    // server's two configured suites.
    EXPECT_EQ(SSL_connect(ssl) == 1, c.ok) << c.cipher;
    // SSL_set_fd does not hand over the descriptor, so it is closed separately.
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
  }
}

}  // namespace

namespace {

// A handler whose client can no longer get its answer is cancelled (for a relay: its RPC connection
// is closed), whether the client closed its connection or the write timeout passed; the shutdown then
// does not wait for it.
TEST(HttpsServer, HandlerIsCancelledOnceItsAnswerCannotBeDelivered) {
  struct Case {
    const char* name;
    bool client_closes;
  };
  for (const Case c : {Case{"client closes", true}, Case{"write timeout passes", false}}) {
    hubward::server::ServerOptions opts;
    // For the closing client the timeout is set to 60 seconds, so that the cancellation comes from
    // the close and not from the deadline.
    opts.write_timeout = std::chrono::milliseconds(c.client_closes ? 60'000 : 300);
    auto server = std::make_unique<TestServer>(opts);
    const int started = g_hold_started.Get(), ended = g_hold_ended.Get();
    auto client = std::make_unique<TestTlsClient>(server->port(), WithCert());
    ASSERT_TRUE(client->Write(Post("/hold")));
    ASSERT_TRUE(g_hold_started.WaitAbove(started)) << c.name;
    if (c.client_closes) {
      client.reset();
    } else {
      EXPECT_EQ(client->ReadToEnd(5000), "") << c.name;  // closed at the deadline, unanswered
    }
    EXPECT_TRUE(g_hold_ended.WaitAbove(ended)) << c.name;
    server->Stop();
    EXPECT_EQ(server->server().in_flight(), 0u) << c.name;
  }
}

TEST(HttpsServer, ShutdownEndsAHeldRequestAtTheWriteTimeout) {
  hubward::server::ServerOptions opts;
  opts.write_timeout = std::chrono::milliseconds(300);
  auto server = std::make_unique<TestServer>(opts);
  const int started = g_hold_started.Get(), ended = g_hold_ended.Get();
  TestTlsClient client(server->port(), WithCert());
  ASSERT_TRUE(client.Write(Post("/hold")));
  ASSERT_TRUE(g_hold_started.WaitAbove(started));
  // The client stays connected and sends nothing more, so the stop can finish once the 300 ms
  // write timeout ends the handler.
  auto stopped = std::async(std::launch::async, [&] { server->Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(g_hold_ended.WaitAbove(ended));
  EXPECT_TRUE(client.ClosedByPeer(2000));
}

// Watching for the client while the handler runs must not lose what the client sends ahead.
TEST(HttpsServer, PipelinedRequestSurvivesTheWatchForTheClient) {
  TestServer server;
  TestTlsClient client(server.port(), WithCert());
  // Both requests go in one write, so the second can already be there while the first one's
  // handler is still busy.
  ASSERT_TRUE(client.Write(Post("/slow?ms=200") + Post("/echo?second", "two")));
  std::string replies;
  while (replies.find("[two]") == std::string::npos) {
    std::string more = client.ReadSome();
    ASSERT_FALSE(more.empty()) << replies;
    replies += more;
  }
  EXPECT_TRUE(replies.starts_with("HTTP/1.1 200 OK\r\n")) << replies;
  EXPECT_NE(replies.find("slow 200"), std::string::npos) << replies;
  EXPECT_LT(replies.find("slow 200"), replies.find("POST /echo second HTTP/1.1 [two]")) << replies;
}

TEST(HttpsServer, RequestsPastTheCapInFlightAre503WithACatalogueError) {
  hubward::server::ServerOptions opts;
  opts.max_in_flight = 2;
  TestServer server(opts);
  const int started = g_hold_started.Get(), ended = g_hold_ended.Get();
  std::vector<std::unique_ptr<TestTlsClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<TestTlsClient>(server.port(), WithCert()));
    ASSERT_TRUE(held.back()->Write(Post("/hold")));
    // The bound rises with i: the first pass waits for started + 1, the second for started + 2, so
    // both places are taken before the next request.
    ASSERT_TRUE(g_hold_started.WaitAbove(started + i));
  }
  // This connection is used again below, so the 503 for a full server has to keep it open.
  TestTlsClient refused(server.port(), WithCert());
  ASSERT_TRUE(refused.Write(Post("/echo")));
  std::string reply = refused.ReadSome();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
  EXPECT_NE(reply.find("ErrContactingAgentFailed"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Too many requests are waiting for the local services"), std::string::npos) << reply;
  // An answer given at once holds no place: it is given, and no handler runs for it.
  const int calls = g_handler_calls.load();
  TestTlsClient prompt(server.port(), WithCert());
  ASSERT_TRUE(prompt.Write(Post("/prompt")));
  reply = prompt.ReadSome();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
  EXPECT_NE(reply.find("answered at once"), std::string::npos) << reply;
  EXPECT_EQ(g_handler_calls.load(), calls);

  // A place freed is a place taken again: the place is given back just after the handler ends, so
  // the client asks again on each refusal (each answer is the event waited on).
  held.pop_back();
  ASSERT_TRUE(g_hold_ended.WaitAbove(ended));
  // The tries are bounded, so a place that is not given back fails the check below and does not
  // hang the test.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    ASSERT_TRUE(refused.Write(Post("/echo")));
    reply = refused.ReadSome();
    if (!reply.starts_with("HTTP/1.1 503")) break;
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

TEST(HttpsServer, CapInFlightFollowsTheDescriptorLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t cap;
  };
  // The expected caps fit (limit - 64) / 4: 1024 gives 240, 100 gives 9. There is a floor of 8,
  // seen at 64, where the formula gives 0, and a ceiling of 262128, which is the formula's value
  // for a limit of 1048576.
  for (const Case c : {Case{1024, 240}, Case{65536, 16368}, Case{64, 8}, Case{100, 9}, Case{~std::uint64_t{0}, 262128}}) {
    EXPECT_EQ(hubward::server::InFlightCapFor(c.limit), c.cap) << c.limit;
  }
}

}  // namespace

namespace {

// Request bodies held at once are bounded for the whole process: a body that does not fit is refused
// with 503 and its connection closed; what a finished request held is given back.
TEST(HttpsServer, BodyPastTheProcessBudgetIs503) {
  hubward::server::ServerOptions opts;
  opts.body_budget_bytes = 100 * 1024;
  TestServer server(opts);
  TestTlsClient client(server.port(), WithCert());
  // 60 KiB fit the budget of 100. The close field lets ReadToEnd finish at the answer's end.
  ASSERT_TRUE(client.Write(Post("/echo", std::string(60 * 1024, 'a'), "Connection: close\r\n")));
  std::string reply = client.ReadToEnd();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);

  TestTlsClient big(server.port(), WithCert());
  // More than the whole budget, so it is refused whether or not the first body has been given back
  // yet.
  ASSERT_TRUE(big.Write(Post("/echo", std::string(150 * 1024, 'b'))));
  reply = big.ReadToEnd(5000);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply.substr(0, 200);
  EXPECT_TRUE(reply.ends_with("too many request bodies in memory")) << reply.substr(0, 200);
  // The refund comes when the connection's task lets go of the request, which may be just after the
  // client has read the answer's end.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.server().body_budget().used() != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_EQ(server.server().body_budget().used(), 0u);
}

}  // namespace
