// The outbound client to OSTRA: InitClient's errors and log lines over a temporary certificate
// directory and key pair, then real requests to the scripted OSTRA (mutual TLS, refusals of
// untrusted, misnamed and TLS 1.1 servers, the time limit, several threads at once).
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "../cluster/log_capture.hpp"
#include "launcher.hpp"
#include "ostraclient/ostraclient.hpp"
#include "pki.hpp"
#include "tls/certs.hpp"

namespace {

namespace fs = std::filesystem;
using ostraclient::Program;

using ostraclient_test::GetPki;
using ostraclient_test::Pki;

// A certificate directory and the agent's key pair under a temporary root, by default the agent's
// certificate and key with the CA in the directory.
class Layout {
 public:
  Layout() {
    char templ[] = "/tmp/ostraclient_test_XXXXXX";
    root_ = ::mkdtemp(templ);
    paths.cert_dir = root_ + "/certs/";
    paths.server_cert = root_ + "/servercert.pem";
    paths.server_key = root_ + "/serverkey.pem";
    fs::create_directories(paths.cert_dir);
    Write(paths.server_cert, GetPki().Text("brel.crt"));
    Write(paths.server_key, GetPki().Text("brel.key"));
  }
  ~Layout() { fs::remove_all(root_); }

  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  void Trust(const std::string& name, const std::string& text) { Write(paths.cert_dir + name, text); }

  // `{c}` stands for the certificate directory, `{r}` for the root (with its "/").
  std::string Expand(std::string text) const {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{c}", paths.cert_dir}, {"{r}", root_ + "/"}}) {
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    }
    return text;
  }

  ostraclient::Paths paths;

 private:
  std::string root_;
};

const char kDnsLine[] = "debug: brel server dns name from cert is brel.test\n";
const char kAddCa[] = "debug: Adding file {c}ca.pem to caCertPool in agent client ";

struct InitCase {
  const char* name;
  Program program;
  std::function<void(Layout&)> setup;
  std::string error;              // empty: success
  std::vector<std::string> logs;  // every entry, in order
  std::string dns_name;           // after the call; "ostra.test" is the one from before it
};

TEST(InitClient, ErrorsAndLogLinesOfEveryStep) {
  const Pki& pki = GetPki();
  auto trust_ca = [&](Layout& l) { l.Trust("ca.pem", pki.Text("ca.crt")); };
  const std::vector<InitCase> cases = {
      {"empty directory stops hubward", Program::Hubward, [](Layout&) {}, "grovex is not configred", {}, "ostra.test"},
      {"empty directory does not stop statusward", Program::Statusward, [](Layout&) {}, "", {kDnsLine}, "brel.test"},
      {"directory missing", Program::Statusward,
       [](Layout& l) { l.paths.cert_dir = l.Expand("{r}nothere/"); },
       "open {r}nothere/: no such file or directory",
       {"error: Error while reading directory {r}nothere/ open {r}nothere/: no such file or directory "}, "ostra.test"},
      {"a subdirectory fails with its read error", Program::Hubward,
       [&](Layout& l) { trust_ca(l); fs::create_directory(l.paths.cert_dir + "sub"); },
       "read {c}sub: is a directory",
       {kAddCa, "error: Error while reading file {c}sub with error read {c}sub: is a directory"}, "ostra.test"},
      {"a file without certificates is read and skipped", Program::Hubward,
       [&](Layout& l) { trust_ca(l); l.Trust("notes.txt", "no certificates here\n"); },
       "",
       {kAddCa, "debug: Adding file {c}notes.txt to caCertPool in agent client ", kDnsLine}, "brel.test"},
      {"key of another certificate", Program::Hubward,
       [&](Layout& l) { trust_ca(l); Layout::Write(l.paths.server_key, pki.Text("ostra.key")); },
       "tls: private key does not match public key", {kAddCa, kDnsLine}, "brel.test"},
      {"certificate without a common name", Program::Hubward,
       [&](Layout& l) {
         trust_ca(l);
         Layout::Write(l.paths.server_cert, pki.Text("nocn.crt"));
         Layout::Write(l.paths.server_key, pki.Text("nocn.key"));
       },
       "", {kAddCa, "debug: brel server dns name from cert is \n"}, ""},
      {"first block of the certificate file is a key", Program::Hubward,
       [&](Layout& l) { trust_ca(l); Layout::Write(l.paths.server_cert, pki.Text("brel.key") + pki.Text("brel.crt")); },
       "x509: malformed tbs certificate",
       {kAddCa, "error: Error while parsing client cert x509: malformed tbs certificate\n"}, "ostra.test"},
      {"certificate file without PEM", Program::Hubward,
       [&](Layout& l) { trust_ca(l); Layout::Write(l.paths.server_cert, "not pem\n"); },
       "tls: failed to find any PEM data in certificate input",
       {kAddCa, "error: Error while parsing client cert tls: failed to find any PEM data in certificate input\n"}, "ostra.test"},
      {"certificate file missing", Program::Hubward,
       [&](Layout& l) { trust_ca(l); fs::remove(l.paths.server_cert); },
       "open {r}servercert.pem: no such file or directory", {kAddCa}, "ostra.test"},
      {"key file missing", Program::Hubward,
       [&](Layout& l) { trust_ca(l); fs::remove(l.paths.server_key); },
       "open {r}serverkey.pem: no such file or directory", {kAddCa}, "brel.test"},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    c.setup(layout);
    cluster_test::LogCapture log;
    // Each case starts from another name, so a step that must not set it shows.
    Layout before;
    Layout::Write(before.paths.server_cert, pki.Text("misnamed.crt"));
    Layout::Write(before.paths.server_key, pki.Text("misnamed.key"));
    ostraclient::Outbound out;
    ASSERT_EQ(ostraclient::InitClient(Program::Statusward, out, before.paths), nullptr);

    base::Error err = ostraclient::InitClient(c.program, out, layout.paths);
    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << err->Error();
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Error(), layout.Expand(c.error));
    }
    std::vector<std::string> want;
    want.push_back("debug: brel server dns name from cert is ostra.test\n");
    for (const std::string& line : c.logs) want.push_back(layout.Expand(line));
    EXPECT_EQ(log.Entries(), want);
    EXPECT_EQ(out.dns_name, c.dns_name);
  }
}

// A fake OSTRA with the given certificate (issued for localhost unless said otherwise) that asks
// for a client certificate from "ca".
fakeostra::Script OstraScript(const std::string& leaf = "ostra") {
  fakeostra::Script s;
  s.cert = GetPki().Path(leaf + ".crt");
  s.key = GetPki().Path(leaf + ".key");
  s.client_ca = GetPki().Path("ca.crt");
  s.routes["/api/v1/config/srv/getagtconf"] = {{503, "busy"}, {200, R"({"agi":{}})"}};
  return s;
}

// InitClient for hubward, the certificate directory holding one file of the PKI.
std::shared_ptr<const ostraclient::AgentHttpClient> InitTrusting(const std::string& pki_file) {
  Layout layout;
  layout.Trust("trusted.pem", GetPki().Text(pki_file));
  ostraclient::Outbound out;
  EXPECT_EQ(ostraclient::InitClient(Program::Hubward, out, layout.paths), nullptr);
  return out.client;
}

const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

TEST(AgentHttpClient, TalksToOstraWithTheServerCertificateAsClientCertificate) {
  const Pki& pki = GetPki();
  cluster_test::LogCapture quiet;
  fakeostra::FakeOstra ostra(OstraScript());
  Layout layout;
  // One file with two CAs: the second one is the one that counts here.
  layout.Trust("bundle.pem", pki.Text("other.crt") + pki.Text("ca.crt"));
  ostraclient::Outbound out;
  ASSERT_EQ(ostraclient::InitClient(Program::Hubward, out, layout.paths), nullptr);

  auto client = out.client;
  const std::string url = ostra.Url("/api/v1/config/srv/getagtconf");
  auto first = client->Do("POST", url, kJson, R"({"fdn":"brel.test"})");
  ASSERT_TRUE(first.ok()) << first.error()->Error();
  EXPECT_EQ(first->status, 503);  // a status is a reply, not a failure
  EXPECT_EQ(first->body, "busy");
  auto second = client->Do("POST", url, kJson, R"({"fdn":"brel.test"})");
  ASSERT_TRUE(second.ok()) << second.error()->Error();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, R"({"agi":{}})");

  auto requests = ostra.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const fakeostra::Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/config/srv/getagtconf");
  EXPECT_EQ(r.body, R"({"fdn":"brel.test"})");
  EXPECT_EQ(r.client_cn, "brel.test");
  EXPECT_EQ(r.headers.at("Content-Type"), "application/json");
  // Only what the caller asked for: no form type, no Accept of the client's own.
  EXPECT_EQ(r.headers.count("Accept"), 0u);

  auto bare = client->Do("POST", ostra.Url("/api/v1/auth/srv/gettoken"), {}, "{}");
  ASSERT_TRUE(bare.ok()) << bare.error()->Error();
  EXPECT_EQ(bare->status, 404);
  EXPECT_EQ(ostra.Requests().at(2).headers.count("Content-Type"), 0u);
}

// Runs `fn` with the variables set, restoring them after.
void WithEnv(const std::map<std::string, std::string>& vars, const std::function<void()>& fn) {
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [k, v] : vars) {
    const char* old = ::getenv(k.c_str());
    saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  fn();
  for (const auto& [k, v] : saved) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

struct RefusalCase {
  const char* name;
  Program program;
  std::vector<std::string> trusted;  // files of the certificate directory, from the PKI
  fakeostra::Script script;
  std::string reason;  // the end of the text that starts `Post "<url>": `
};

TEST(AgentHttpClient, RefusesServersItCannotVerify) {
  const Pki& pki = GetPki();
  cluster_test::LogCapture quiet;
  fakeostra::Script tls11 = OstraScript();
  tls11.tls_min = tls11.tls_max = "1.1";
  const std::vector<RefusalCase> cases = {
      // This server sends its CA along (OpenSSL completes a server's chain from its store).
      {"statusward with an empty directory", Program::Statusward, {}, OstraScript(),
       "SSL certificate problem: self-signed certificate in certificate chain"},
      {"issuer outside the directory, though the environment's store names it", Program::Hubward, {"ca.crt"},
       OstraScript("stranger"), "SSL certificate problem: unable to get local issuer certificate"},
      {"certificate for another name than the URL's host", Program::Hubward, {"ca.crt"}, OstraScript("misnamed"),
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
      {"server that speaks TLS 1.1 only", Program::Hubward, {"ca.crt"}, tls11,
       "error:0A00042E:SSL routines::tlsv1 alert protocol version"},  // after the library's version
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakeostra::FakeOstra ostra(c.script);
    Layout layout;
    for (const std::string& name : c.trusted) layout.Trust(name, pki.Text(name));
    ostraclient::Outbound out;
    ASSERT_EQ(ostraclient::InitClient(c.program, out, layout.paths), nullptr);
    const std::string url = ostra.Url("/api/v1/config/srv/getagtconf");
    WithEnv({{"SSL_CERT_FILE", pki.Path("other.crt")}, {"SSL_CERT_DIR", pki.Path("otherdir")}}, [&] {
      auto reply = out.client->Do("POST", url, kJson, "{}");
      ASSERT_FALSE(reply.ok());
      const std::string text = reply.error()->Error(), prefix = "Post \"" + url + "\": ";
      EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
      EXPECT_TRUE(text.ends_with(c.reason)) << text;
    });
    EXPECT_TRUE(ostra.Requests().empty());
  }
}

// OpenSSL has a default bundle and directory (the system store). In a private mount namespace where
// that store holds the stranger CA, which the curl program then accepts, the
// client still refuses the stranger's server.
TEST(AgentHttpClient, NeverConsultsTheSystemStore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const Pki& pki = GetPki();
  cluster_test::LogCapture quiet;
  fakeostra::FakeOstra ostra(OstraScript("stranger"));
  auto client = InitTrusting("ca.crt");
  const std::string store = pki.Path("otherdir");
  fs::copy_file(pki.Path("other.crt"), store + "/ca-certificates.crt", fs::copy_options::overwrite_existing);
  const std::string url = ostra.Url("/api/v1/config/srv/getagtconf");
  const std::string control = "curl -s -o /dev/null -w '%{http_code}' --cert " + pki.Path("brel.crt") + " --key " +
                              pki.Path("brel.key") + " -X POST " + url + " | grep -qx 503";

  // A child of this single-threaded moment: the only way into a namespace of its own.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(store.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(10);
    }
    if (std::system(control.c_str()) != 0) ::_exit(11);
    auto reply = client->Do("POST", url, kJson, "{}");
    if (reply.ok()) ::_exit(12);
    bool refused = reply.error()->Error().ends_with("SSL certificate problem: unable to get local issuer certificate");
    ::_exit(refused ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 10: no namespace; 11: the control did not trust the stranger; 12: we did; 13: another failure.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ostra.Requests().size(), 1u);  // the control's
}

// The refusals above are the client's doing: each of those servers takes a client that accepts it.
TEST(AgentHttpClient, RefusedServersServeClientsThatAcceptThem) {
  const Pki& pki = GetPki();
  cluster_test::LogCapture quiet;
  {
    fakeostra::FakeOstra ostra(OstraScript("stranger"));
    auto reply = InitTrusting("other.crt")->Do("POST", ostra.Url("/api/v1/config/srv/getagtconf"), kJson, "{}");
    ASSERT_TRUE(reply.ok()) << reply.error()->Error();
    EXPECT_EQ(reply->status, 503);
  }
  {
    fakeostra::Script tls11 = OstraScript();
    tls11.tls_min = tls11.tls_max = "1.1";
    fakeostra::FakeOstra ostra(tls11);
    std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(ostra.port()) +
                      " -tls1_1 -cipher DEFAULT@SECLEVEL=0 -CAfile " + pki.Path("ca.crt") + " -cert " +
                      pki.Path("brel.crt") + " -key " + pki.Path("brel.key") + " </dev/null 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    EXPECT_NE(out.find("Protocol  : TLSv1.1"), std::string::npos) << out;
  }
}

TEST(AgentHttpClient, TimeLimitEndsASlowRequest) {
  const Pki& pki = GetPki();
  fakeostra::Script script = OstraScript();
  script.routes["/slow"] = {{200, "late", 30}};
  fakeostra::FakeOstra ostra(script);
  ostraclient::ClientSettings settings;
  settings.roots = tls::ParseCertificates(pki.Text("ca.crt"));
  auto pair = tls::LoadKeyPair(pki.Path("brel.crt"), pki.Path("brel.key"));
  ASSERT_TRUE(pair.ok());
  settings.key_pair = std::move(*pair);
  settings.timeout = std::chrono::milliseconds(700);
  ostraclient::AgentHttpClient client(std::move(settings));

  auto reply = client.Do("GET", ostra.Url("/slow"), {}, "");
  ASSERT_FALSE(reply.ok());
  const std::string prefix = "Get \"" + ostra.Url("/slow") + "\": Operation timed out after ";
  EXPECT_EQ(reply.error()->Error().substr(0, prefix.size()), prefix) << reply.error()->Error();
  EXPECT_EQ(ostra.Requests().size(), 1u);
}

TEST(AgentHttpClient, SeveralThreadsAtOnce) {
  cluster_test::LogCapture quiet;
  fakeostra::Script script = OstraScript();
  script.routes["/ping"] = {{200, "pong"}};
  fakeostra::FakeOstra ostra(script);
  auto client = InitTrusting("ca.crt");

  constexpr int kThreads = 6, kEach = 3;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto reply = client->Do("POST", ostra.Url("/ping"), {}, std::to_string(t));
        if (!reply.ok()) failures[t] += reply.error()->Error() + "\n";
        else if (reply->body != "pong") failures[t] += "body " + reply->body + "\n";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(ostra.Requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
