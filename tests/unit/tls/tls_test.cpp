// Both roles of the TLS package over loopback: the client's checks of the server's certificate
// (trust set only, the caller's expected name, IP literals), ALPN, the bounded handshake, and the
// trust directory's errors.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/file.hpp"
#include "tls/certs.hpp"
#include "tls/context.hpp"
#include "tls/stream.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Throw-away certificates, made once per binary: a CA with a server certificate (DNS and IP names),
// one with only a common name, and a client certificate; a stranger CA with a server certificate
// carrying the same names.
struct Pki {
  // Holds no trailing slash, since Path() puts one in. GetPki() sets it once and nothing changes
  // it afterwards.
  std::string dir;
  std::string Path(const std::string& name) const { return dir + "/" + name; }
};

// The first call runs openssl to make the files, and later calls return the same object. The
// process id in the directory name keeps test processes running at the same time out of each
// other's files.
const Pki& GetPki() {
  static const Pki pki = [] {
    Pki p;
    p.dir = (std::filesystem::temp_directory_path() / ("tls_test_pki_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(p.dir);
    // In the script, ca NAME makes a self-signed CA, and mk takes a file stem, the signing CA, the
    // common name and the extension text. So "mk stranger other server.test ..." writes
    // stranger.key and a stranger.crt signed by other.key. With set -e the first openssl command
    // that fails ends the script with a non-zero status.
    std::string script = "set -e; cd '" + p.dir + "'\n" + R"(
      q() { "$@" >/dev/null 2>&1; }
      ca() { q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.crt -days 2 -subj /CN=$1; }
      mk() { q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.csr -subj /CN=$3
             printf "$4\n" > $1.ext
             q openssl x509 -req -in $1.csr -CA $2.crt -CAkey $2.key -CAcreateserial -out $1.crt -days 2 -extfile $1.ext; }
      ca ca
      ca other
      mk server ca server.test "subjectAltName=DNS:server.test,DNS:*.wild.test,IP:127.0.0.1"
      mk cnonly ca cn.test "basicConstraints=CA:FALSE"
      mk client ca client "extendedKeyUsage=clientAuth"
      mk stranger other server.test "subjectAltName=DNS:server.test,IP:127.0.0.1"
    )";
    // std::system hands the text to the platform's shell. The quoted 'EOS' delimiter stops that
    // shell from expanding $1 or $@, so they reach bash untouched and are expanded inside its
    // functions.
    if (std::system(("bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"").c_str()) != 0) {
      throw std::runtime_error("cannot make test certificates");
    }
    // An atexit handler is a plain function pointer and cannot capture, so the path has to be
    // static. It is a heap string that is never freed because the handler is registered before pki
    // is fully built: exit runs in reverse order, so pki.dir is already destroyed when the handler
    // needs the path.
    static const std::string* cleanup_dir = new std::string(p.dir);
    std::atexit([] { std::filesystem::remove_all(*cleanup_dir); });
    return p;
  }();
  return pki;
}

// Setup failures are thrown here and in the context helpers, because gtest's ASSERT macros work
// only in functions that return void.
tls::TrustSet TrustFile(const std::string& path) {
  auto pem = base::ReadFile(path);
  if (!pem.ok()) throw std::runtime_error(pem.error()->Error());
  return tls::ParseCertificates(*pem);
}

tls::SslCtxPtr ServerContext(const std::string& leaf, const std::vector<std::string>& alpn = {}) {
  const Pki& pki = GetPki();
  tls::ServerSettings settings;
  settings.client_cas = TrustFile(pki.Path("ca.crt"));
  auto ctx = tls::NewServerContext(settings, pki.Path(leaf + ".crt"), pki.Path(leaf + ".key"), alpn);
  if (!ctx.ok()) throw std::runtime_error(ctx.error()->Error());
  return std::move(*ctx);
}

// Trusts ca.crt alone and presents the client certificate signed by that same CA, which is the one
// ServerContext() accepts. A handshake that fails between the two therefore points at the server's
// certificate, the name or ALPN, not at the client's identity.
tls::SslCtxPtr ClientContext(const std::vector<std::string>& alpn = {}) {
  const Pki& pki = GetPki();
  tls::ClientSettings settings;
  settings.roots = TrustFile(pki.Path("ca.crt"));
  auto pair = tls::LoadKeyPair(pki.Path("client.crt"), pki.Path("client.key"));
  if (!pair.ok()) throw std::runtime_error(pair.error()->Error());
  settings.key_pair = std::move(*pair);
  settings.alpn = alpn;
  auto ctx = tls::NewClientContext(settings);
  if (!ctx.ok()) throw std::runtime_error(ctx.error()->Error());
  return std::move(*ctx);
}

// What both ends saw of one handshake. The server's reason is only printed when an expectation
// fails; no test compares its text.
struct Outcome {
  std::string client_error;  // empty: the client's handshake succeeded
  bool server_ok = false;
  std::string server_reason;
  std::string client_alpn, server_alpn;
};

// One client handshake, expecting `name`, against one server handshake over loopback.
Outcome Handshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx, const std::string& name) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which the client reads back from local_endpoint().
  // The acceptor listens from construction, so it does not matter which coroutine gets to run
  // first.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Outcome out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tls::Stream server(co_await acceptor.async_accept(asio::use_awaitable), server_ctx);
    out.server_ok = co_await server.Handshake(out.server_reason);
    out.server_alpn = server.alpn();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tls::Stream client(std::move(socket), client_ctx, name);
    base::Error err = co_await client.Handshake(10s);
    if (err) out.client_error = err->Error();
    out.client_alpn = client.alpn();
  }, asio::detached);
  // Returns once neither coroutine has work left. Both capture this function's locals by
  // reference, so they must end before it returns; as one thread runs them, `out` needs no lock.
  io.run();
  return out;
}

TEST(TlsClient, ChecksTheServerCertificateAgainstTheGivenName) {
  auto server = ServerContext("server");
  auto cnonly = ServerContext("cnonly");
  auto client = ClientContext();
  const std::string kVerify = "tls: failed to verify certificate: x509: ";
  struct Case {
    SSL_CTX* server;
    std::string name;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {server.get(), "server.test", ""},
      {server.get(), "SERVER.test.", ""},
      {server.get(), "a.wild.test", ""},
      {server.get(), "127.0.0.1", ""},
      {server.get(), "other.test", kVerify + "certificate is valid for server.test, *.wild.test, not other.test"},
      {server.get(), "a.b.wild.test", kVerify + "certificate is valid for server.test, *.wild.test, not a.b.wild.test"},
      {server.get(), "127.0.0.2", kVerify + "certificate is valid for 127.0.0.1, not 127.0.0.2"},
      {server.get(), "::1", kVerify + "certificate is valid for 127.0.0.1, not ::1"},
      // The subject's common name never stands in for the names.
      {cnonly.get(), "cn.test", kVerify + "certificate is not valid for any names, but wanted to match cn.test"},
      {cnonly.get(), "127.0.0.1",
       kVerify + "cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
      {server.get(), "", "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Handshake(c.server, client.get(), c.name);
    EXPECT_EQ(out.client_error, c.want);
    // The server's handshake ends only after the client's last message, so a client that refuses
    // the certificate must make the server fail as well.
    EXPECT_EQ(out.server_ok, c.want.empty()) << out.server_reason;
  }
}

TEST(TlsClient, TrustsTheGivenSetOnlyNeverTheSystemStore) {
  // Were the system's default locations consulted, this would make the stranger CA trusted.
  const Pki& pki = GetPki();
  ::setenv("SSL_CERT_FILE", pki.Path("other.crt").c_str(), 1);
  ::setenv("SSL_CERT_DIR", pki.dir.c_str(), 1);
  // This certificate carries the name server.test, so the name check would pass and only the
  // unknown issuer can cause the refusal.
  auto stranger = ServerContext("stranger");
  // Built after the variables are set and used before they are unset, so a lookup of the default
  // locations at either moment would see them.
  auto client = ClientContext();
  Outcome out = Handshake(stranger.get(), client.get(), "server.test");
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(out.client_error, "tls: failed to verify certificate: x509: certificate signed by unknown authority");
  EXPECT_FALSE(out.server_ok);

  // An empty trust set trusts nothing, not even the server's own CA.
  tls::ClientSettings bare;
  // These settings have no key pair either, but the client checks the server's certificate before
  // it would send its own, so the error is still about trust.
  auto untrusting = tls::NewClientContext(bare);
  ASSERT_TRUE(untrusting.ok());
  auto server = ServerContext("server");
  out = Handshake(server.get(), untrusting->get(), "server.test");
  EXPECT_EQ(out.client_error, "tls: failed to verify certificate: x509: certificate signed by unknown authority");
}

TEST(TlsClient, AlpnPicksTheServersFirstChoiceAmongTheOffered) {
  auto server = ServerContext("server", {"h2", "http/1.1"});
  struct Case {
    std::vector<std::string> offered;
    std::string want_alpn, want_error;
  };
  // The server's order decides: a client listing http/1.1 before h2 still gets h2. Offering
  // nothing is accepted and leaves both sides with an empty protocol, while an offer with no
  // overlap is refused by the server's alert.
  const Case cases[] = {
      {{"http/1.1", "h2"}, "h2", ""},
      {{"http/1.1"}, "http/1.1", ""},
      {{}, "", ""},
      {{"spdy/3"}, "", "tls: tlsv1 alert no application protocol"},
  };
  for (const Case& c : cases) {
    // The offer is part of the client's context, so each case needs a new one; the server's
    // context is shared by them all.
    auto client = ClientContext(c.offered);
    Outcome out = Handshake(server.get(), client.get(), "server.test");
    EXPECT_EQ(out.client_error, c.want_error);
    EXPECT_EQ(out.client_alpn, c.want_alpn);
    EXPECT_EQ(out.server_alpn, c.want_alpn);
  }
}

TEST(TlsClient, ContextRefusesAKeyThatIsNotTheCertificates) {
  const Pki& pki = GetPki();
  auto pair = tls::LoadKeyPair(pki.Path("client.crt"), pki.Path("server.key"));
  // Loading does not compare the two halves, so the mismatch must surface when the context is
  // made. Both keys are on the same curve and differ only in value.
  ASSERT_TRUE(pair.ok());
  tls::ClientSettings settings;
  settings.key_pair = std::move(*pair);
  auto ctx = tls::NewClientContext(settings);
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error()->Error(), "tls: private key does not match public key");
}

// A listener that accepts and reads the client's first flight but never answers.
class SilentServer {
 public:
  explicit SilentServer(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), peer_(io) {
    // The handlers capture `this`, so the object must stay in place until the loop is done. After
    // one read nothing more is queued, which lets the loop run dry, yet peer_ stays open: the
    // client sees no end of stream and has to end the handshake itself.
    acceptor_.async_accept(peer_, [this](boost::system::error_code ec) {
      if (!ec) peer_.async_read_some(asio::buffer(buf_), [this](boost::system::error_code, std::size_t) {
        if (on_hello) on_hello();
      });
    });
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  // May be set after construction, as the handler that calls it runs only inside the loop. Left
  // empty, it is skipped.
  std::function<void()> on_hello;

 private:
  tcp::acceptor acceptor_;
  tcp::socket peer_;
  char buf_[4096];
};

TEST(TlsClient, HandshakeFailsAtItsDeadlineWhenTheServerNeverAnswers) {
  asio::io_context io;
  SilentServer silent(io);
  auto ctx = ClientContext();
  // Unset means the coroutine never got past the handshake, which differs from the empty string
  // stored on success.
  std::optional<std::string> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    co_await socket.async_connect(silent.endpoint(), asio::use_awaitable);
    tls::Stream client(std::move(socket), ctx.get(), "server.test");
    base::Error err = co_await client.Handshake(200ms);
    result = err ? err->Error() : "";
    EXPECT_TRUE(client.aborted());
  }, asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "tls: handshake timed out");
}

TEST(TlsClient, CancelledHandshakeLeavesNothingPendingOnTheStream) {
  asio::io_context io;
  SilentServer silent(io);
  auto ctx = ClientContext();
  asio::cancellation_signal cancel;
  // The first bytes reaching the server show that the client has sent its hello and is waiting for
  // an answer, so the cancellation lands in mid-handshake. It is emitted on the loop's own thread,
  // as cancellation signals are not thread-safe.
  silent.on_hello = [&] { cancel.emit(asio::cancellation_type::terminal); };
  std::optional<std::string> result;
  // The stream lives outside the coroutine's frame so that it can be destroyed at a chosen point
  // while the loop is still running.
  auto client = std::make_unique<std::optional<tls::Stream>>();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    co_await socket.async_connect(silent.endpoint(), asio::use_awaitable);
    client->emplace(std::move(socket), ctx.get(), "server.test");
    base::Error err = co_await (*client)->Handshake(1h);
    result = err ? err->Error() : "";
    client->reset();  // the stream goes while the deadline's timer may still be queued
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // A deadline timer left armed would keep the loop busy for an hour; run_for bounds the wait.
  io.run_for(30s);
  // run_for leaves the loop stopped only if it ran out of work; after a mere timeout this would be
  // false. That is how a timer still pending is detected.
  EXPECT_TRUE(io.stopped());
  ASSERT_TRUE(result.has_value());
  // The handshake must report an error, and not the deadline's; the exact wording is left open.
  EXPECT_NE(*result, "tls: handshake timed out");
  EXPECT_FALSE(result->empty());
}

class TrustDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name and the process id keep directories apart. The final slash lets tests append
    // a file name directly, and it shows up in the expected paths.
    dir_ = (std::filesystem::temp_directory_path() /
            ("tls_test_dir_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string() + "/";
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Copy(const std::string& from, const std::string& name) {
    // copy_file throws if the target exists, so a name can be used once per directory.
    std::filesystem::copy_file(GetPki().Path(from), dir_ + name);
  }

  // Loads the directory, recording every event in order.
  base::Result<tls::TrustSet> Load(std::vector<std::string>& events, const std::string& dir) {
    // All callbacks append to one vector, so a test can check the order across different kinds of
    // event. They hold references to the caller's vector and are used only during this load.
    tls::TrustDirEvents e;
    e.list_failed = [&](const base::Error& err) { events.push_back("list failed: " + err->Error()); };
    e.read_failed = [&](const std::string& path, const base::Error& err) {
      events.push_back("read failed: " + path + ": " + err->Error());
    };
    e.file_read = [&](const std::string& path) { events.push_back("read " + path); };
    return tls::LoadTrustDir(dir, e);
  }

  std::string dir_;
};

TEST_F(TrustDir, EveryCertificateOfEveryFileInNameOrder) {
  // Created before a.pem on purpose of the order check: a result in order of creation would put
  // /CN=other first.
  Copy("other.crt", "b.pem");
  Copy("ca.crt", "a.pem");
  Copy("server.key", "c.key");  // no certificate: adds nothing, not an error
  // Gives b.pem a second certificate. The three files then yield ca from a.pem, other and client
  // from b.pem in their order within the file, and none from c.key.
  std::ofstream(dir_ + "b.pem", std::ios::app) << std::ifstream(GetPki().Path("client.crt")).rdbuf();
  std::vector<std::string> events;
  auto set = Load(events, dir_);
  ASSERT_TRUE(set.ok()) << set.error()->Error();
  EXPECT_EQ(events, (std::vector<std::string>{"read " + dir_ + "a.pem", "read " + dir_ + "b.pem", "read " + dir_ + "c.key"}));
  std::vector<std::string> subjects;
  for (const tls::X509Ptr& cert : *set) {
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(cert.get()), buf, sizeof buf);
    subjects.emplace_back(buf);
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"/CN=ca", "/CN=other", "/CN=client"}));
}

TEST_F(TrustDir, FirstFailureEndsTheLoadWithThePeersWords) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;  // the bad entry, sorted after "a.pem"
    std::string want;
  };
  // The first word of the error tells which step failed: a directory can be opened but not read,
  // while a dangling link is listed but cannot be opened.
  const Case cases[] = {
      {"sub", [](const std::string& path) { std::filesystem::create_directory(path); }, "read %s: is a directory"},
      {"gone.pem", [](const std::string& path) { std::filesystem::create_symlink("/nonexistent/ca.pem", path); },
       "open %s: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty directory, since the last bad entry would remain and Copy()
    // would throw on the existing a.pem.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Copy("ca.crt", "a.pem");
    Copy("other.crt", "z.pem");  // after the bad entry: never read
    std::string bad = dir_ + c.name;
    c.make(bad);
    std::string want = c.want;
    want.replace(want.find("%s"), 2, bad);
    std::vector<std::string> events;
    auto set = Load(events, dir_);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error()->Error(), want);
    // The event carries the same text as the returned error, and z.pem leaves no event because the
    // load ended before it.
    EXPECT_EQ(events, (std::vector<std::string>{"read " + dir_ + "a.pem", "read failed: " + bad + ": " + want}));
  }

  std::vector<std::string> events;
  // A directory that cannot be listed gives a single list event and no file events, and the
  // message keeps the path's final slash.
  std::string missing = dir_ + "missing/";
  auto set = Load(events, missing);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error()->Error(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(events, (std::vector<std::string>{"list failed: open " + missing + ": no such file or directory"}));
}

}  // namespace
