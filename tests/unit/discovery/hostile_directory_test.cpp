// The directory client against directories of our own that misbehave on purpose: one that never
// speaks, one that resets at once or in the middle, one whose refusal quotes the bind password, one
// that sends a value far past the caps. Each must end in an error within its bound, with no busy
// waiting, no secret in the error or the log, and memory that does not follow what the peer sends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "clog/clog.hpp"
#include "clog/clog_testing.hpp"
#include "discovery/discovery.hpp"
#include "discovery/ldap_proto.hpp"
#include "fake_directory.hpp"
#include "runtime/fake_time.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "test_runtime.hpp"

namespace {

using discovery_test::FakeDirectory;
using discovery_test::ScratchDir;
using namespace std::chrono_literals;

constexpr char kPassword[] = "pw-7f3a9c-s3cret";

// The logger's lines, written into a scratch file for the length of one test.
class LogCapture {
 public:
  explicit LogCapture(const ScratchDir& dir) : path_(dir / "agent.log") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    clog::ResetForTesting();
    (void)clog::ClogInit(clog::Logger{fd_, "debug", "TEST"});
  }
  ~LogCapture() {
    clog::ResetForTesting();
    ::close(fd_);
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long MaxRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

class HostileDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = discovery_test::MakeCa(dir_, "ca");
    directory_key_ = discovery_test::MakeLeaf(dir_, ca_, "ldap", "/CN=ldap.test", {"ldap.test"});
    server_cert_ = discovery_test::MakeLeaf(dir_, ca_, "server", "/CN=ldap.test", {}).cert;
    std::ifstream in(ca_.cert);
    std::stringstream ss;
    ss << in.rdbuf();
    dir_.Write("certs/ca.pem", ss.str());
    dir_.Write("ck_fetch_bind_cred",
               "#!/bin/sh\ncase \"$1\" in\n  username) echo 'cn=proxy,o=corp';;\n  password) echo '" +
                   std::string(kPassword) + "';;\nesac\n",
               true);
  }

  std::unique_ptr<FakeDirectory> Start(FakeDirectory::Script script) {
    return std::make_unique<FakeDirectory>(directory_key_.cert, directory_key_.key, std::move(script));
  }

  // A source for CN=fs1,OU=srv,O=corp whose connections go to the given loopback ports.
  discovery::Places PlacesFor(std::uint16_t ldaps, std::uint16_t ldap, runtime::Runtime& rt) {
    discovery::Places p;
    p.yrd_conf = dir_.Write("yrd.conf", "yrd.server-name=fs1\nyrd.server-context=OU=srv.O=corp\nbase.tree-name=T\n");
    p.server_cert = server_cert_;
    p.cert_dir = dir_ / "certs/";
    p.cred_tool = dir_ / "ck_fetch_bind_cred";
    p.ldaps_port = ldaps;
    p.ldap_port = ldap;
    p.runtime = &rt;  // whose process runner runs the credential tool above
    p.dial = [](const std::string&, std::uint16_t port) {
      return discovery::DialFd(testsupport::TestRuntime(), "127.0.0.1", port, 5s);
    };
    return p;
  }

  static base::Result<discovery::GrovexCxtOstraInfo> Discover(const discovery::Places& p) {
    discovery::Grovex source(p);
    if (base::Error err = source.GetServerCxt()) return err;
    return source.GetOSTRAinfo();
  }

  // A directory that takes TLS, accepts the bind and then plays `after_bind` with the search.
  std::unique_ptr<FakeDirectory> BindsThen(std::function<void(SSL*, const std::string& search)> after_bind) {
    return Start([after_bind](FakeDirectory& d, int fd) {
      SSL* ssl = d.AcceptTls(fd);
      std::string bind, search;
      if (ssl == nullptr || !FakeDirectory::ReadMessage(ssl, bind)) return;
      FakeDirectory::Write(ssl, discovery_test::LdapResultMessage(discovery_test::RequestId(bind),
                                                                  discovery::ldap::kBindResponse, 0, ""));
      if (!FakeDirectory::ReadMessage(ssl, search)) return;
      after_bind(ssl, search);
    });
  }

  ScratchDir dir_;
  discovery_test::KeyPair ca_, directory_key_;
  std::string server_cert_;
};

TEST_F(HostileDirectory, SilentDirectoryEndsAtTheBoundWithoutSpinning) {
  auto silent = Start([](FakeDirectory& d, int fd) { d.Silence(fd); });
  LogCapture log(dir_);
  discovery::Places p = PlacesFor(silent->port(), silent->port(), testsupport::TestRuntime());
  p.timeout = 400ms;
  double cpu = CpuSeconds();
  auto started = std::chrono::steady_clock::now();
  auto got = Discover(p);
  auto took = std::chrono::steady_clock::now() - started;
  cpu = CpuSeconds() - cpu;
  ASSERT_FALSE(got.ok());
  // The TLS handshake on 636 and then StartTLS on 389 each waited out their bound, and no longer.
  EXPECT_EQ(got.error()->Error(), "ldap: StartTLS: no answer from fs1:" + std::to_string(silent->port()) + " within 400ms");
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 5s);
  EXPECT_LT(cpu, 0.3) << "CPU seconds while the directory was silent";
  std::string text = log.Text();
  EXPECT_NE(text.find("gave no answer to the TLS handshake within 400ms"), std::string::npos) << text;
  EXPECT_NE(text.find("gave no answer to the StartTLS within 400ms"), std::string::npos) << text;
}

// The bound is the runtime's: on a fake clock the agents' 60 s pass at once, and a stop ends the wait.
TEST_F(HostileDirectory, TheBoundIsOnTheRuntimesClockAndAStopEndsIt) {
  auto silent = Start([](FakeDirectory& d, int fd) { d.Silence(fd); });
  auto time = std::make_shared<runtime::FakeTime>();
  runtime::Runtime rt({.threads = 1, .clock = time, .sleeper = time});
  discovery::Places p = PlacesFor(silent->port(), silent->port(), rt);
  auto got = Discover(p);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error()->Error(), "ldap: StartTLS: no answer from fs1:" + std::to_string(silent->port()) + " within 60s");
  EXPECT_EQ(time->sleeps(), (std::vector<runtime::Duration>{60s, 60s}));

  time->Interrupt();  // as the program's stop does
  got = Discover(p);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error()->Error(), "ldap: StartTLS: stopped");
}

TEST_F(HostileDirectory, ResetsAreErrorsNotExits) {
  struct Case {
    const char* name;
    FakeDirectory::Script script;
    std::string want;  // the start of the error
  };
  const Case cases[] = {
      {"reset on accept", [](FakeDirectory&, int fd) { FakeDirectory::Reset(fd); }, "ldap: StartTLS: "},
      {"reset after the TLS handshake",
       [](FakeDirectory& d, int fd) {
         if (d.AcceptTls(fd) != nullptr) FakeDirectory::Reset(fd);
       },
       "ldap: bind: "},
  };
  for (const Case& c : cases) {
    auto directory = Start(c.script);
    LogCapture log(dir_);
    auto got = Discover(PlacesFor(directory->port(), directory->port(), testsupport::TestRuntime()));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error()->Error().rfind(c.want, 0), 0u) << c.name << ": " << got.error()->Error();
    EXPECT_NE(log.Text().find("Directory fs1:" + std::to_string(directory->port()) + ": "), std::string::npos)
        << c.name << ": " << log.Text();
  }
  // Reset once the bind has been answered: the search fails on the dead connection and the walk
  // stops there instead of trying every level on it.
  auto directory = BindsThen([](SSL* ssl, const std::string&) { FakeDirectory::Reset(SSL_get_fd(ssl)); });
  auto got = Discover(PlacesFor(directory->port(), discovery_test::ClosedPort().port(), testsupport::TestRuntime()));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error()->Error().rfind("ldap: search CN=fs1,OU=srv,O=corp: ", 0), 0u) << got.error()->Error();
}

TEST_F(HostileDirectory, RefusalQuotingThePasswordNeverShowsIt) {
  auto directory = Start([](FakeDirectory& d, int fd) {
    SSL* ssl = d.AcceptTls(fd);
    std::string bind;
    if (ssl == nullptr || !FakeDirectory::ReadMessage(ssl, bind)) return;
    // The whole request, password included, twice: once near the front and once past 4 KiB.
    std::string diag = "invalid credentials for " + bind + std::string(5000, '.') + bind;
    FakeDirectory::Write(ssl, discovery_test::LdapResultMessage(discovery_test::RequestId(bind),
                                                                discovery::ldap::kBindResponse, 49, diag));
  });
  LogCapture log(dir_);
  auto got = Discover(PlacesFor(directory->port(), discovery_test::ClosedPort().port(), testsupport::TestRuntime()));
  ASSERT_FALSE(got.ok());
  std::string err = got.error()->Error();
  EXPECT_EQ(err.rfind("ldap: bind: Invalid credentials (49): invalid credentials for ", 0), 0u) << err;
  EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
  EXPECT_NE(err.find("[redacted]"), std::string::npos) << err;
  EXPECT_LT(err.size(), 4096u + 200);
  // Cut at the cap: a prefix of the password is not left at the cut either.
  EXPECT_EQ(err.find(std::string(kPassword).substr(0, 6)), std::string::npos) << err;
  EXPECT_EQ(log.Text().find(kPassword), std::string::npos);
}

TEST_F(HostileDirectory, ValuesPastTheCapsAreRefusedWithSmallMemory) {
  // 100 MB announced and sent: refused at the message's header, before anything is buffered.
  constexpr std::size_t kHuge = 100u * 1000 * 1000;
  auto huge = BindsThen([](SSL* ssl, const std::string&) {
    std::string head = "\x30\x84";
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>((kHuge >> shift) & 0xff));
    if (!FakeDirectory::Write(ssl, head)) return;
    std::string chunk(1 << 20, '[');
    for (std::size_t sent = 0; sent < kHuge && FakeDirectory::Write(ssl, chunk); sent += chunk.size()) {
    }
  });
  long rss_before = MaxRssKiB();
  auto got = Discover(PlacesFor(huge->port(), discovery_test::ClosedPort().port(), testsupport::TestRuntime()));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error()->Error(), "ldap: search CN=fs1,OU=srv,O=corp: answer of " + std::to_string(kHuge + 6) +
                                      " bytes is over the limit of 1048576");
  EXPECT_LT(MaxRssKiB() - rss_before, 64 * 1024) << "KiB of peak memory taken";

  // A value that fits in a message but not under the value cap: refused, and the walk ends there
  // rather than taking a value from a container above.
  LogCapture log(dir_);
  std::string value = "{\"configServers\":[\"" + std::string(200 * 1024, 'a') + "\"]}";
  auto big = BindsThen([value](SSL* ssl, const std::string& search) {
    std::int64_t id = discovery_test::RequestId(search);
    FakeDirectory::Write(ssl, discovery_test::EntryMessage(id, "cn=fs1,ou=srv,o=corp", "ostrahost-info", value) +
                                  discovery_test::LdapResultMessage(id, discovery::ldap::kSearchResultDone, 0, ""));
    std::string next;
    FakeDirectory::ReadMessage(ssl, next);  // the unbind
  });
  got = Discover(PlacesFor(big->port(), discovery_test::ClosedPort().port(), testsupport::TestRuntime()));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error()->Error(), "ldap: search CN=fs1,OU=srv,O=corp: value of " + std::to_string(value.size()) +
                                      " bytes is over the limit of 65536");
  EXPECT_LT(log.Text().size(), 4096u) << "the value is not logged";
}

}  // namespace
