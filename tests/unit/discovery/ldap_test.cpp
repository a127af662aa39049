// Discovery against a real directory: the walk up the tree, the two ways in (LDAPS, StartTLS) and
// the certificate checks that guard the proxy credentials.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "directory.hpp"
#include "discovery/discovery.hpp"
#include "test_runtime.hpp"

namespace {

using discovery_test::ClosedPort;
using discovery_test::Directory;
using discovery_test::KeyPair;
using discovery_test::ScratchDir;

// The directory is started once for the suite and shared by its tests, while the scratch folder,
// the credential tool and the list of dialled hosts belong to a single test. The directory's
// record of searches is therefore the one thing that can carry over between tests, and each read
// of it must be matched to the lookups made since the read before.
class DirectoryDiscovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new Directory;
    directory_->Start();
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(HasFatalFailure());
    // This server's certificate names the directory's host: the name the directory must prove.
    server_cert_ = discovery_test::MakeLeaf(scratch_, directory_->ca(), "server", "/CN=ldap.test", {}).cert;
    // The CA that issued the directory's certificate goes into the folder later passed as
    // cert_dir. RefusesADirectoryThatCannotProveTheExpectedName swaps this file for another CA to
    // make the issuer unknown.
    scratch_.Write("certs/ca.pem", Slurp(directory_->ca().cert));
    // Must be set before SetCredentials, which writes this path into the script.
    cred_log_ = scratch_ / "cred.log";
    SetCredentials("cn=proxy,o=corp", "s3cret");
    directory_->SearchesSinceLastCall();  // start counting from here
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The credential tool: prints the name or the password, and notes each time it is asked.
  void SetCredentials(const std::string& user, const std::string& password) {
    // Each run appends its argument to cred_log_, so the mere existence of that file shows the
    // tool was run. The user and password are pasted between single quotes, so neither may contain
    // one. A later call overwrites the script, which is how a test changes the credentials midway.
    scratch_.Write("ck_fetch_bind_cred",
                   "#!/bin/sh\necho \"$1\" >> " + cred_log_ + "\ncase \"$1\" in\n  username) echo '" + user +
                       "';;\n  password) echo '" + password + "';;\nesac\n",
                   true);
  }

  // A source for this server (yrd.conf with `name` in `context`) whose connections go to the test
  // directory whatever host they name; the hosts and ports asked for are noted. The credential tool
  // runs on the runtime, as in the programs.
  discovery::Grovex Source(const std::string& name, const std::string& context) {
    discovery::Places p;
    // The path is the same on each call, so a new source overwrites the configuration of the one
    // before: finish with one source before making the next.
    p.yrd_conf = scratch_.Write("yrd.conf", "yrd.server-name=" + name + "\nyrd.server-context=" + context +
                                                "\nbase.tree-name=TREE1\n");
    p.server_cert = server_cert_;
    p.cert_dir = scratch_ / "certs/";
    p.cred_tool = scratch_ / "ck_fetch_bind_cred";
    p.ldap_port = directory_->ldap_port();
    p.ldaps_port = directory_->ldaps_port();
    p.runtime = &testsupport::TestRuntime();
    // The lambda holds the fixture's pointer, so neither the source nor a copy of its places may
    // outlive the test. It keeps its own copy of the runtime pointer, apart from p.runtime.
    p.dial = [this, rt = p.runtime](const std::string& host, std::uint16_t port) {
      // Noted before the connection is tried, so refused attempts are listed too and the order of
      // the list is the order of the attempts.
      dialled_.push_back(host + ":" + std::to_string(port));
      return discovery::DialFd(*rt, "127.0.0.1", port, std::chrono::seconds(10));
    };
    return discovery::Grovex(std::move(p));
  }

  static Directory* directory_;
  ScratchDir scratch_;
  std::string server_cert_, cred_log_;
  std::vector<std::string> dialled_;
};

Directory* DirectoryDiscovery::directory_ = nullptr;

TEST_F(DirectoryDiscovery, WalksUpFromTheServersOwnObject) {
  struct Case {
    const char* name;
    std::string server, context;
    std::vector<std::string> servers;
    std::vector<std::string> searched;  // as the directory logs them: normalised to lower case
  };
  // What the walk yields when it has to climb as far as o=corp.
  const std::vector<std::string> top = {"top.test:8443", "top2.test"};
  // The searched lists pin down where each walk stops. For fs1 in OU=srv.O=corp it asks
  // cn=fs1,ou=srv,o=corp, then ou=srv,o=corp, then o=corp, where the value is. For fs3 the value
  // on ou=nokey,o=corp lacks configServers, yet it still counts as found: the result is an empty
  // list and o=corp is not asked.
  const Case cases[] = {
      {"on the server's own object", "own", "OU=srv.O=corp", {"own.test:9000"}, {"cn=own,ou=srv,o=corp"}},
      {"two containers up", "fs1", "OU=srv.O=corp", top, {"cn=fs1,ou=srv,o=corp", "ou=srv,o=corp", "o=corp"}},
      {"an object outside the filter's classes is passed over", "dev", "OU=srv.O=corp", top,
       {"cn=dev,ou=srv,o=corp", "ou=srv,o=corp", "o=corp"}},
      {"a server missing from the directory", "ghost", "OU=srv.O=corp", top,
       {"cn=ghost,ou=srv,o=corp", "ou=srv,o=corp", "o=corp"}},
      {"a value without configServers", "fs3", "OU=nokey.O=corp", {}, {"cn=fs3,ou=nokey,o=corp", "ou=nokey,o=corp"}},
  };
  for (const Case& c : cases) {
    discovery::Grovex source = Source(c.server, c.context);
    auto got = discovery::DiscoveryMyOSTRA("", source, nullptr, server_cert_);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error()->Error();
    EXPECT_EQ((*got)->ConfigServers, c.servers) << c.name;
    // The context is cut at its first dot: "OU=srv.O=corp" gives "OU=srv", and so
    // "CN=fs1,OU=srv,O=corp". This holds only for contexts of two parts that end in O=corp, as
    // those in the table do.
    EXPECT_EQ((*got)->Fdn, "CN=" + c.server + "," + c.context.substr(0, c.context.find('.')) + ",O=corp");
    // This is the subject name of server_cert_, not the name in yrd.conf.
    EXPECT_EQ((*got)->ServerName, "ldap.test");
    EXPECT_EQ(source.OstraInfo.ConfigServers, c.servers) << c.name;
    // Reading the searches also starts the count afresh for the next case.
    EXPECT_EQ(directory_->SearchesSinceLastCall(), c.searched) << c.name;
  }
  // Every connection went in over LDAPS, to the host yrd.conf names.
  ASSERT_EQ(dialled_.size(), std::size(cases));
  for (std::size_t i = 0; i < dialled_.size(); ++i) {
    EXPECT_EQ(dialled_[i], std::string(cases[i].server) + ":" + std::to_string(directory_->ldaps_port()));
  }
}

// The server's own object gives nothing, so the walk climbs one level and meets the malformed
// value on ou=bad,o=corp. A parse failure ends the walk with the parser's message, unlike a
// missing value, which sends it further up.
TEST_F(DirectoryDiscovery, ValueThatIsNotJsonFailsAtOnce) {
  discovery::Grovex source = Source("fs2", "OU=bad.O=corp");
  // GetServerCxt comes before GetOSTRAinfo, and a false result from it means no error.
  ASSERT_FALSE(source.GetServerCxt());
  auto got = source.GetOSTRAinfo();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error()->Error(), "invalid character 'o' in literal null (expecting 'u')");
  // The good value at the top is never looked at.
  EXPECT_EQ(directory_->SearchesSinceLastCall(), (std::vector<std::string>{"cn=fs2,ou=bad,o=corp", "ou=bad,o=corp"}));
}

// Each level is asked once and has no value. The error differs from the one for an unreachable
// directory, so a caller can tell the two apart.
TEST_F(DirectoryDiscovery, NothingAnywhereIsNotFound) {
  discovery::Grovex source = Source("fs9", "OU=gone.O=elsewhere");
  ASSERT_FALSE(source.GetServerCxt());
  auto got = source.GetOSTRAinfo();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error()->Error(), "ostrainfo not found");
  EXPECT_EQ(directory_->SearchesSinceLastCall(),
            (std::vector<std::string>{"cn=fs9,ou=gone,o=elsewhere", "ou=gone,o=elsewhere", "o=elsewhere"}));
}

TEST_F(DirectoryDiscovery, FallsBackToStartTlsWhenLdapsIsClosed) {
  // Declared first and kept to the end of the test: while it holds the port, no other listener can
  // take it and turn the refusal into a connection.
  ClosedPort closed;
  // The source is made only for its places, which are then changed and given to a second source.
  // The copied dial function still notes its calls in dialled_.
  discovery::Places p = Source("fs1", "OU=srv.O=corp").places();
  p.ldaps_port = closed.port();
  discovery::Grovex source(p);
  ASSERT_FALSE(source.GetServerCxt());
  auto got = source.GetOSTRAinfo();
  ASSERT_TRUE(got.ok()) << got.error()->Error();
  EXPECT_EQ(got->ConfigServers, (std::vector<std::string>{"top.test:8443", "top2.test"}));
  // LDAPS is tried first and the plain port second, both on the host from yrd.conf.
  EXPECT_EQ(dialled_, (std::vector<std::string>{"fs1:" + std::to_string(closed.port()), "fs1:" + std::to_string(directory_->ldap_port())}));
}

TEST_F(DirectoryDiscovery, WithoutAStandInTheRuntimeDialsTheNamedHost) {
  ClosedPort closed;
  // The first round goes in over LDAPS, the second over StartTLS, as its LDAPS port is closed.
  for (bool ldaps_open : {true, false}) {
    // With no dial function the name in yrd.conf is really resolved, so the server is called
    // localhost here to reach the test directory.
    discovery::Places p = Source("localhost", "OU=srv.O=corp").places();
    p.dial = nullptr;
    if (!ldaps_open) p.ldaps_port = closed.port();
    discovery::Grovex source(p);
    ASSERT_FALSE(source.GetServerCxt());
    auto got = source.GetOSTRAinfo();
    ASSERT_TRUE(got.ok()) << ldaps_open << ": " << got.error()->Error();
    EXPECT_EQ(got->ConfigServers, (std::vector<std::string>{"top.test:8443", "top2.test"}));
    EXPECT_EQ(directory_->SearchesSinceLastCall(),
              (std::vector<std::string>{"cn=localhost,ou=srv,o=corp", "ou=srv,o=corp", "o=corp"}));
  }
  // Nothing to dial with: the directory cannot be reached.
  discovery::Places p = Source("localhost", "OU=srv.O=corp").places();
  p.dial = nullptr;
  p.runtime = nullptr;
  discovery::Grovex source(p);
  ASSERT_FALSE(source.GetServerCxt());
  auto got = source.GetOSTRAinfo();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error()->Error(), "Grovex ldap connection failed");
  // Shows that the fixture's dial function took no part in any of the rounds above.
  EXPECT_TRUE(dialled_.empty());
}

TEST_F(DirectoryDiscovery, RefusesADirectoryThatCannotProveTheExpectedName) {
  ClosedPort closed;
  auto ca = discovery_test::MakeCa(scratch_, "stranger");
  struct Case {
    const char* name;
    std::function<void(discovery::Places&)> change;
  };
  const Case cases[] = {
      {"certificate for another name",
       [&](discovery::Places& p) {
         // The directory keeps its certificate and only the expected name changes, to other.test.
         // The issuer is still the known CA, so the name alone causes the refusal.
         p.server_cert = discovery_test::MakeLeaf(scratch_, directory_->ca(), "other", "/CN=other.test", {}).cert;
       }},
      {"issuer not in the certificate directory",
       [&](discovery::Places&) {
         // This is not undone, so the case has to stay last in the table. On its second round the
         // file is already gone, which remove reports by returning false without throwing.
         std::filesystem::remove(scratch_.path() / "certs/ca.pem");
         scratch_.Write("certs/stranger.pem", Slurp(ca.cert));
       }},
  };
  for (const Case& c : cases) {
    // Both ways in must refuse: with LDAPS open its failed check is followed by a StartTLS attempt
    // that fails as well, and with LDAPS closed StartTLS is the only one to reach the directory.
    for (bool ldaps_open : {true, false}) {
      // Cleared before each round, so that finding the file afterwards can only mean the tool ran
      // in this one.
      std::filesystem::remove(cred_log_);
      discovery::Places p = Source("fs1", "OU=srv.O=corp").places();
      if (!ldaps_open) p.ldaps_port = closed.port();
      // Applied after Source has filled in the defaults, which would otherwise replace the changed
      // certificate.
      c.change(p);
      discovery::Grovex source(p);
      ASSERT_FALSE(source.GetServerCxt());
      auto got = source.GetOSTRAinfo();
      ASSERT_FALSE(got.ok()) << c.name;
      // The StartTLS attempt's own failure is reported, not a connection failure.
      EXPECT_NE(got.error()->Error(), "Grovex ldap connection failed") << c.name;
      EXPECT_NE(got.error()->Error().find("StartTLS"), std::string::npos) << c.name << ": " << got.error()->Error();
      // The credentials were never fetched, let alone sent.
      EXPECT_FALSE(std::filesystem::exists(cred_log_)) << c.name;
      EXPECT_TRUE(directory_->SearchesSinceLastCall().empty()) << c.name;
    }
  }
}

TEST_F(DirectoryDiscovery, ConnectionAndCredentialFailures) {
  ClosedPort closed;
  {
    discovery::Places p = Source("fs1", "OU=srv.O=corp").places();
    // With both ports refused there is no TLS or bind error to report, only the general connection
    // failure.
    p.ldaps_port = p.ldap_port = closed.port();
    discovery::Grovex source(p);
    ASSERT_FALSE(source.GetServerCxt());
    auto got = source.GetOSTRAinfo();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error()->Error(), "Grovex ldap connection failed");
  }
  struct Case {
    const char* name;
    std::string user, password;
    std::string want;  // a part of the error
  };
  const Case cases[] = {
      {"wrong password", "cn=proxy,o=corp", "nope", "Invalid credentials"},
      {"empty password", "cn=proxy,o=corp", "", "empty password not allowed"},
  };
  for (const Case& c : cases) {
    SetCredentials(c.user, c.password);
    // The object "own" carries a value itself, so a successful bind would give a result at the
    // first search. The failure thus comes from the credentials and not from the walk.
    discovery::Grovex source = Source("own", "OU=srv.O=corp");
    ASSERT_FALSE(source.GetServerCxt());
    auto got = source.GetOSTRAinfo();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error()->Error().find(c.want), std::string::npos) << c.name << ": " << got.error()->Error();
    EXPECT_TRUE(directory_->SearchesSinceLastCall().empty()) << c.name;
  }
  // A tool that exits with 0 but prints nothing: its success status is not enough, and the missing
  // value is an error of its own.
  scratch_.Write("ck_fetch_bind_cred", "#!/bin/sh\nexit 0\n", true);
  discovery::Grovex silent = Source("own", "OU=srv.O=corp");
  ASSERT_FALSE(silent.GetServerCxt());
  auto got = silent.GetOSTRAinfo();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error()->Error(), "String not found");
}

}  // namespace
