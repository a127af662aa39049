// The parts of discovery that need no directory: yrd.conf, FDN handling, the server certificate's
// name, the CA set, the credential tool runner, the request scheme and the record filling.
#include "discovery/discovery.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>

#include "clog/clog.hpp"
#include "clog/clog_testing.hpp"
#include "discovery/tls_trust.hpp"
#include "tls/certs.hpp"
#include "support.hpp"
#include "test_runtime.hpp"

namespace {

using discovery::Grovex;
using discovery::Places;
using discovery_test::ScratchDir;

// The same text is expected whichever of the three values is absent or empty, so it does not tell
// which one to look for.
constexpr std::string_view kMissing =
    "Failed to get server FDN from yrd.conf, unable to find server-name, server-context, and tree-name (one or more)";

// Each case rewrites yrd.conf and reads it with a new Grovex, so no value carries over. The
// expected FDN is a dot, CN= and the name, the context as it stands, then T= and the tree with a
// closing dot.
TEST(YrdConf, ReadsNameContextAndTree) {
  struct Case {
    const char* name;
    std::string content;
    std::string host, fdn;  // expected on success
    std::string_view error;  // expected failure text, or empty
  };
  // A key counts wherever it appears in a line, and its value starts after the first =. In the
  // line yrd.server-name=fs1=base.tree-name both keys match: the name stops at the second = and
  // becomes fs1, while the tree takes everything after the first and becomes fs1=base.tree-name.
  const Case cases[] = {
      {"plain", "yrd.server-name=fs1\nyrd.server-context=OU=srv.O=corp\nbase.tree-name=TREE1\n", "fs1",
       ".CN=fs1.OU=srv.O=corp.T=TREE1."},
      {"keys inside longer names, other lines ignored",
       "# yrd settings\nn4.yrd.server-name.value=fs1\nyrd.server-contexts=OU=srv.O=corp\nlocal.base.tree-name:x=T\n"
       "other=1\n",
       "fs1", ".CN=fs1.OU=srv.O=corp.T=T."},
      {"a second = ends the name but stays in the context and tree",
       "yrd.server-name=fs1=ignored=too\nyrd.server-context=OU=a=b.O=c\nbase.tree-name=T=1\n", "fs1",
       ".CN=fs1.OU=a=b.O=c.T=T=1."},
      {"CRLF line ends leave no carriage return", "yrd.server-name=fs1\r\nyrd.server-context=O=corp\r\nbase.tree-name=T\r\n",
       "fs1", ".CN=fs1.O=corp.T=T."},
      {"trailing space kept, no final line feed", "yrd.server-name=fs1 \nyrd.server-context= O=corp\nbase.tree-name=T ",
       "fs1 ", ".CN=fs1 . O=corp.T=T ."},
      {"a later line replaces an earlier one; a key line without = changes nothing",
       "yrd.server-name=old\nyrd.server-name=fs2\nyrd.server-name\nyrd.server-context=O=c\nbase.tree-name=T\n", "fs2",
       ".CN=fs2.O=c.T=T."},
      {"one line may carry several keys",
       "yrd.server-name=fs1=base.tree-name\nyrd.server-context=O=c\n", "fs1", ".CN=fs1.O=c.T=fs1=base.tree-name."},
      {"tree missing", "yrd.server-name=fs1\nyrd.server-context=O=c\n", "", "", kMissing},
      {"empty value counts as missing", "yrd.server-name=\nyrd.server-context=O=c\nbase.tree-name=T\n", "", "", kMissing},
      {"empty file", "", "", "", kMissing},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    Grovex g(Places{.yrd_conf = dir.Write("yrd.conf", c.content)});
    base::Error err = g.GetServerCxt();
    // An empty error text marks a case that must succeed.
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err->Error(), c.error) << c.name;
      // A failed read must not leave a half-built FDN behind.
      EXPECT_EQ(g.ServerFDN, "") << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err->Error();
    EXPECT_EQ(g.ServerHostName, c.host) << c.name;
    EXPECT_EQ(g.ServerFDN, c.fdn) << c.name;
  }
}

TEST(YrdConf, FileFailures) {
  ScratchDir dir;
  std::string missing = dir / "absent.conf";
  // The second line is 65536 characters before its line feed, too long for the reader. The valid
  // name in front of it does not save the file: the whole read fails.
  std::string long_line = "yrd.server-name=fs1\n" + std::string(64 * 1024, 'x') + "\nyrd.server-context=O=c\n";
  const std::pair<std::string, std::string> cases[] = {
      {missing, "Failed to get server FDN from yrd.conf, file open error = open " + missing +
                    ": no such file or directory"},
      {dir.path().string(), "Failed to get server FDN from yrd.conf, error while reading file = read " +
                                dir.path().string() + ": is a directory"},
      {dir.Write("long.conf", long_line),
       "Failed to get server FDN from yrd.conf, error while reading file = bufio.Scanner: token too long"},
  };
  // The three paths fail at different stages: opening, reading (a directory can be opened but not
  // read) and splitting into lines.
  for (const auto& [path, want] : cases) {
    Grovex g(Places{.yrd_conf = path});
    base::Error err = g.GetServerCxt();
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err->Error(), want);
  }
  // Just under the limit (the line and its line feed fill 64 KiB) is still a line.
  std::string fits = "yrd.server-name=" + std::string(64 * 1024 - 1 - 16, 'n') +
                     "\nyrd.server-context=O=c\nbase.tree-name=T\n";
  Grovex g(Places{.yrd_conf = dir.Write("fits.conf", fits)});
  EXPECT_FALSE(g.GetServerCxt());
  // The 16 is the length of "yrd.server-name=" and the 1 is the line feed: 65536 - 1 - 16 leaves a
  // name of 65519 characters, which must come back whole.
  EXPECT_EQ(g.ServerHostName.size(), 64u * 1024 - 1 - 16);
}

// A component is the text closed by a separating dot, and the leading dot opens the first one
// without adding an empty component. The last component found is dropped as the tree, unless it is
// the only one.
TEST(Fdn, SplitsAtUnescapedDots) {
  struct Case {
    std::string_view fdn;
    std::vector<std::string> want;
  };
  // One backslash before a dot keeps the dot inside the component, but with two or with three the
  // dot separates. The rule is therefore not a plain odd or even count, and the row with three
  // backslashes pins that down. Backslashes stay in the result unchanged.
  const Case cases[] = {
      {".CN=fs1.OU=srv.O=corp.T=TREE1.", {"CN=fs1", "OU=srv", "O=corp"}},
      {R"(.CN=fs1\.dom.OU=srv.O=corp.T=TREE1.)", {R"(CN=fs1\.dom)", "OU=srv", "O=corp"}},
      {R"(.CN=a\\.OU=srv.T=X.)", {R"(CN=a\\)", "OU=srv"}},  // an escaped backslash: the dot separates
      {R"(.CN=a\\\.OU=b.T=X.)", {R"(CN=a\\\)", "OU=b"}},
      // No final dot: the tree text is not a component, and the last one found is still dropped.
      {".CN=fs1.O=corp.T=TREE1", {"CN=fs1"}},
      {".T=TREE1.", {"T=TREE1"}},                         // a single component is kept
      {".O=corp.T=T.", {"O=corp"}},
      {".", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(discovery::SplitFDN(c.fdn), c.want) << c.fdn;
}

TEST(Fdn, LdapFormAndHostName) {
  // A new Grovex has neither field set, and both getters must answer with an error instead of an
  // empty string.
  Grovex g;
  auto empty = g.GetFdnLdapFormat();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error()->Error(), "FDN is empty");
  auto no_host = g.GetHostName();
  ASSERT_FALSE(no_host.ok());
  EXPECT_EQ(no_host.error()->Error(), "Host name is empty");

  // Setting the fields directly tests the getters without a yrd.conf. The LDAP form is the split
  // components joined by commas, so the tree disappears and the escaped dot in CN=fs1\.dom stays
  // escaped.
  g.ServerFDN = R"(.CN=fs1\.dom.OU=srv.O=corp.T=TREE1.)";
  g.ServerHostName = "fs1.dom";
  EXPECT_EQ(*g.GetFdnLdapFormat(), R"(CN=fs1\.dom,OU=srv,O=corp)");
  EXPECT_EQ(*g.GetHostName(), "fs1.dom");
}

TEST(Scheme, OnlyExactTrueTurnsHttpsOff) {
  // Just the spellings "true" and "TRUE" select plain HTTP here. Mixed case, a leading space, 1,
  // an empty value and a null pointer all stay on HTTPS.
  const std::pair<const char*, std::string_view> cases[] = {
      {"true", "http://"}, {"TRUE", "http://"}, {"True", "https://"}, {" true", "https://"},
      {"1", "https://"},   {"", "https://"},    {nullptr, "https://"},
  };
  // A null pointer must not be streamed as text, so the message replaces it.
  for (auto [value, want] : cases) EXPECT_EQ(discovery::SchemeFor(value), want) << (value ? value : "(unset)");
}

// Googletest builds a new fixture object for each test, so every test gets its own scratch
// directory.
class Certs : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(Certs, ServerNameIsTheFirstCertificatesCommonName) {
  auto ca = discovery_test::MakeCa(dir_, "ca");
  // The alternative name differs from the common name on purpose: a lookup that read it would
  // return other.test and fail.
  auto leaf = discovery_test::MakeLeaf(dir_, ca, "leaf", "/O=corp/CN=fs1.corp.test", {"other.test"});
  auto no_cn = discovery_test::MakeLeaf(dir_, ca, "nocn", "/O=corp", {"fs1.corp.test"});
  std::ifstream leaf_in(leaf.cert), ca_in(ca.cert);
  std::string leaf_pem((std::istreambuf_iterator<char>(leaf_in)), {});
  std::string ca_pem((std::istreambuf_iterator<char>(ca_in)), {});

  // The order of blocks in the file decides the name: with the CA in front the answer is "ca", not
  // the leaf's name. Text before the first block does no harm. A missing, empty or undecodable
  // file gives an empty name, as does a certificate without a common name.
  const std::pair<std::string, std::string> cases[] = {
      {leaf.cert, "fs1.corp.test"},
      {dir_.Write("chain.pem", "leading text\n" + leaf_pem + ca_pem), "fs1.corp.test"},
      {dir_.Write("ca-first.pem", ca_pem + leaf_pem), "ca"},
      {no_cn.cert, ""},
      {dir_ / "absent.pem", ""},
      {dir_.Write("empty.pem", ""), ""},
      {dir_.Write("garbage.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), ""},
      {leaf.key, ""},  // a key is a PEM block, but not a certificate
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(discovery::GetServerName(path), want) << path;

  // GetServerName turns a failure into an empty string, so the error itself can be checked only on
  // the function beneath it.
  auto failure = discovery::detail::ServerCertCommonName(leaf.key);
  EXPECT_FALSE(failure.ok());
}

// The certificate directory as the directory connection reads it (the agents' other TLS clients read
// it the same way): every certificate of every entry in name order, and an entry that is not a file
// skipped without ever waiting on it.
TEST_F(Certs, TrustSetTakesEveryCertificateOfEveryFileAndSkipsTheRest) {
  auto ca1 = discovery_test::MakeCa(dir_, "ca1");
  auto ca2 = discovery_test::MakeCa(dir_, "ca2");
  std::ifstream in1(ca1.cert), in2(ca2.cert), key(ca1.key);
  std::string pem1((std::istreambuf_iterator<char>(in1)), {});
  std::string pem2((std::istreambuf_iterator<char>(in2)), {});
  std::string key_pem((std::istreambuf_iterator<char>(key)), {});

  // The trailing slash is part of the value, since entry names are appended to it directly here
  // and in the expected messages.
  std::string certs = dir_.path() / "certs/";
  // b.pem is written first but sorts after a.pem, so the expected order ca2, ca1 shows sorting by
  // name and not by creation.
  dir_.Write("certs/b.pem", pem1);
  dir_.Write("certs/a.pem", "notes\n" + key_pem + pem2);  // the key block is skipped
  // A file without any certificate adds nothing to the set, and it is neither an error nor
  // reported as skipped.
  dir_.Write("certs/c.txt", "not a certificate at all\n");
  // A FIFO with no writer would hold a blocking open for ever; a link to one is no better.
  ASSERT_EQ(::mkfifo((certs + "fifo").c_str(), 0644), 0);
  std::filesystem::create_symlink(certs + "fifo", certs + "link-to-fifo");
  std::vector<std::pair<std::string, std::string>> skipped;
  tls::TrustDirEvents events;
  events.skipped = [&](const std::string& path, const std::string& why) { skipped.emplace_back(path, why); };

  auto started = std::chrono::steady_clock::now();
  auto set = tls::LoadTrustDir(certs, events);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE(set.ok()) << set.error()->Error();
  std::vector<std::string> names;
  for (const tls::X509Ptr& cert : *set) names.push_back(tls::CommonName(cert.get()));
  EXPECT_EQ(names, (std::vector<std::string>{"ca2", "ca1"}));  // name order
  // The link is reported under its own path but with the kind of its target, so the loader has to
  // follow links before it judges an entry.
  EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{{certs + "fifo", "a FIFO"},
                                                                       {certs + "link-to-fifo", "a FIFO"}}));

  // Unlike a FIFO, which is passed over, each of these entries makes the whole load fail with an
  // error that names its path.
  struct Failure {
    const char* name;
    std::function<std::string(const std::string& certs)> make;  // makes the bad entry; the error wanted
  };
  const Failure failures[] = {
      {"a subdirectory",
       [](const std::string& certs) {
         std::filesystem::create_directory(certs + "sub");
         return "read " + certs + "sub: is a directory";
       }},
      {"a file past the cap",
       [](const std::string& certs) {
         std::ofstream(certs + "huge.pem").close();
         // Resizing an empty file reaches one byte past the cap without writing the content.
         std::filesystem::resize_file(certs + "huge.pem", tls::kMaxTrustFile + 1);
         return "read " + certs + "huge.pem: file larger than " + std::to_string(tls::kMaxTrustFile) + " bytes";
       }},
      {"a dangling link",
       [](const std::string& certs) {
         std::filesystem::create_symlink(certs + "absent", certs + "dangling");
         return "open " + certs + "dangling: no such file or directory";
       }},
  };
  for (const Failure& f : failures) {
    // Each bad entry gets a directory of its own, so the error can come from that entry alone.
    ScratchDir scratch;
    std::string bad_dir = scratch.path() / "certs/";
    std::filesystem::create_directories(bad_dir);
    std::string want = f.make(bad_dir);
    auto got = tls::LoadTrustDir(bad_dir);
    ASSERT_FALSE(got.ok()) << f.name;
    EXPECT_EQ(got.error()->Error(), want) << f.name;
  }

  // A directory that does not exist is an error, not an empty set.
  auto missing = tls::LoadTrustDir(dir_ / "none/");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error()->Error(), "open " + (dir_ / "none/") + ": no such file or directory");
}

TEST(RunBin, TakesTheFirstLineOfStandardOutput) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string script;  // body of a shell script
    // An optional keeps two outcomes apart: an empty first line is a valid, empty answer, while no
    // output at all is an error.
    std::optional<std::string> want;  // nullopt: "String not found"
  };
  // The first case also shows that arguments reach the tool: $1 is "arg", so the line reads
  // arg-first. A failing exit status does not spoil a line already printed. The last case prints
  // 70000 characters before its line feed, more than the 65536 allowed, and counts as not found
  // instead of being cut short.
  const Case cases[] = {
      {"first of several lines", "echo \"$1-first\"; echo second", "arg-first"},
      {"exit status ignored", "echo name; exit 3", "name"},
      {"CRLF dropped", "printf 'pw\\r\\nmore\\r\\n'", "pw"},
      {"last line without line feed", "printf 'only'", "only"},
      {"empty first line", "printf '\\nsecond\\n'", ""},
      {"standard error not read", "echo oops >&2", std::nullopt},
      {"no output", "exit 0", std::nullopt},
      {"a first line over 64 KiB", "head -c 70000 /dev/zero | tr '\\0' x; echo", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string tool = dir.Write("tool.sh", "#!/bin/sh\n" + c.script + "\n", true);
    auto got = discovery::RunBin(tool, {"arg"}, testsupport::TestRuntime());
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error()->Error();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error()->Error(), "String not found") << c.name;
    }
  }
  auto missing = discovery::RunBin(dir / "absent", {"username"}, testsupport::TestRuntime());
  ASSERT_FALSE(missing.ok());
  // A tool that cannot be started must be distinguishable from one that ran and printed nothing.
  EXPECT_NE(missing.error()->Error(), "String not found");
}

// A tool that hangs or floods is killed at its deadline and logged with its path and the bound; one
// that floods and ends is read only as far as the line limit.
TEST(RunBin, HangingOrFloodingToolsAreBounded) {
  ScratchDir dir;
  const std::string log_path = dir / "agent.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The logger is shared by the whole test binary, so it is reset before this test points it at
  // its own file and again afterwards.
  clog::ResetForTesting();
  (void)clog::ClogInit(clog::Logger{log_fd, "debug", "TEST"});
  struct Case {
    const char* name;
    std::string script;
    bool times_out;  // else: "String not found"
  };
  // With exec the shell is replaced by the command, so killing the tool leaves no child holding
  // its output open. A line printed before the hang is not returned: the tool has to end within
  // the deadline. The last case writes 20000000 zero bytes with no line feed and ends by itself,
  // so it gets "String not found".
  const Case cases[] = {
      {"hangs without a word", "exec sleep 30", true},
      {"prints its line and hangs", "echo name; exec sleep 30", true},
      {"floods for ever", "exec yes", true},
      {"floods 20 MB without a line and ends", "head -c 20000000 /dev/zero", false},
  };
  for (const Case& c : cases) {
    std::string tool = dir.Write("tool.sh", "#!/bin/sh\n" + c.script + "\n", true);
    auto started = std::chrono::steady_clock::now();
    auto got = discovery::RunBin(tool, {"password"}, testsupport::TestRuntime(), std::chrono::milliseconds(300));
    // Ten seconds leaves room for a slow machine but is below the tools' 30 second sleep, so a
    // runner that waited for them to end would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error()->Error(), c.times_out ? tool + ": did not finish within 300ms" : "String not found") << c.name;
  }
  // Reset comes before the close, so that the logger no longer holds the descriptor when it goes
  // away.
  clog::ResetForTesting();
  ::close(log_fd);
  std::ifstream in(log_path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The / binds tighter than +, so dir / "tool.sh" is joined first and gives the tool's path
  // inside the message.
  EXPECT_NE(text.find("Credential tool " + dir / "tool.sh" + " did not finish within 300ms"), std::string::npos) << text;
}

// A source with scripted answers that also checks the record is write-locked while it is asked.
class FakeSource : public discovery::ServerInfo {
 public:
  // Null switches the lock check off, for tests that look only at the result.
  discovery::OstraInfo* watched = nullptr;
  base::Error cxt_error;
  // The default answers describe a discovery that succeeds; a test overwrites just the one it
  // wants to fail.
  base::Result<std::string> fdn = std::string("CN=fs1,O=corp");
  base::Result<discovery::GrovexCxtOstraInfo> info = discovery::GrovexCxtOstraInfo{{"a:1", "b"}};
  int info_calls = 0;
  // Once false it stays false, so a single call made without the lock is enough to fail the test.
  bool always_locked = true;

  base::Error GetServerCxt() override {
    CheckLocked();
    return cxt_error;
  }
  base::Result<std::string> GetFdnLdapFormat() override {
    CheckLocked();
    return fdn;
  }
  // This getter takes no part in the lock check.
  base::Result<std::string> GetHostName() override { return std::string("fs1"); }
  base::Result<discovery::GrovexCxtOstraInfo> GetOSTRAinfo() override {
    CheckLocked();
    ++info_calls;
    return info;
  }

 private:
  // A shared lock can be had only while nobody holds the write lock, so getting one means the
  // record was left open during the call. It is given back at once so that the probe does not
  // block the discovery.
  void CheckLocked() {
    if (watched == nullptr) return;
    if (watched->try_lock_shared()) {
      always_locked = false;
      watched->unlock_shared();
    }
  }
};

TEST(DiscoveryMyOSTRA, FillsTheRecordUnderItsLock) {
  ScratchDir dir;
  auto ca = discovery_test::MakeCa(dir, "ca");
  auto cert = discovery_test::MakeLeaf(dir, ca, "server", "/CN=fs1.corp.test", {});

  auto record = std::make_shared<discovery::OstraInfo>();
  // The old entry shows that the list is replaced and not added to.
  record->ConfigServers = {"stale"};
  FakeSource src;
  src.watched = record.get();
  // The empty address makes the discovery ask the source for the servers.
  auto got = discovery::DiscoveryMyOSTRA("", src, record, cert.cert);
  ASSERT_TRUE(got.ok()) << got.error()->Error();
  // The caller's own record must come back, not a copy, since others may hold a pointer to it.
  EXPECT_EQ(got->get(), record.get());
  EXPECT_EQ(record->ConfigServers, (std::vector<std::string>{"a:1", "b"}));
  EXPECT_EQ(record->Fdn, "CN=fs1,O=corp");
  EXPECT_EQ(record->ServerName, "fs1.corp.test");
  EXPECT_TRUE(src.always_locked);
  EXPECT_TRUE(record->try_lock());  // released on the way out
  record->unlock();

  // A given address replaces the directory lookup; with no record a new one is made.
  FakeSource direct;
  // The certificate path does not exist, which leaves ServerName empty but does not fail the
  // discovery.
  auto fresh = discovery::DiscoveryMyOSTRA("10.0.0.9:8443", direct, nullptr, dir / "absent.pem");
  ASSERT_TRUE(fresh.ok());
  // With an address given, the directory must not be asked at all.
  EXPECT_EQ(direct.info_calls, 0);
  EXPECT_EQ((*fresh)->ConfigServers, std::vector<std::string>{"10.0.0.9:8443"});
  EXPECT_EQ((*fresh)->ServerName, "");
}

TEST(DiscoveryMyOSTRA, FailureEmptiesTheListAndKeepsTheRest) {
  struct Case {
    const char* name;
    void (*script)(FakeSource&);
    const char* error;
  };
  // One case for each answer the discovery depends on: the server context, the FDN and the server
  // list. Every other answer keeps its successful default, so the expected error can come from one
  // place only.
  const Case cases[] = {
      {"context", [](FakeSource& s) { s.cxt_error = base::NewError("no yrd.conf"); }, "no yrd.conf"},
      {"fdn", [](FakeSource& s) { s.fdn = base::NewError("FDN is empty"); }, "FDN is empty"},
      {"directory", [](FakeSource& s) { s.info = base::NewError("ostrainfo not found"); }, "ostrainfo not found"},
  };
  for (const Case& c : cases) {
    auto record = std::make_shared<discovery::OstraInfo>();
    // All three fields start out filled, so the checks below can tell a cleared field from an
    // untouched one.
    record->ConfigServers = {"old"};
    record->Fdn = "CN=old";
    record->ServerName = "old.test";
    FakeSource src;
    c.script(src);
    auto got = discovery::DiscoveryMyOSTRA("", src, record);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error()->Error(), c.error);
    EXPECT_TRUE(record->ConfigServers.empty()) << c.name;
    // In the "directory" case the source had already answered with CN=fs1,O=corp, yet the record
    // still holds CN=old. A new FDN may therefore be stored only once the server list has been
    // fetched too.
    EXPECT_EQ(record->Fdn, "CN=old") << c.name;
    EXPECT_EQ(record->ServerName, "old.test") << c.name;
    // The lock has to be released on the error path as well, or the next user of the record would
    // hang.
    EXPECT_TRUE(record->try_lock()) << c.name;
    record->unlock();
  }
}

}  // namespace
