/*
 * Runs a private slapd for the discovery tests and turns its log into a list of the searches it
 * served. Start makes the certificates, loads config and data offline with slapadd, then spawns
 * slapd with standard error on a pipe. A reader thread in ReadLog cuts that pipe into lines under
 * mu_ and wakes WaitForLine, which Start uses to see the server come up and SearchesSinceLastCall
 * uses to see its own marker search. The destructor stops slapd before joining the thread, because
 * the end of the log is what lets the reader finish.
 */
#include "directory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

extern char** environ;

namespace discovery_test {
namespace {

// A port free right now, for the directory to bind.
std::uint16_t FreePort() { return ClosedPort().port(); }

std::string Slurp(const std::string& path) {
  // A file that cannot be opened gives an empty string, which Start catches when it looks for "dn:
  // " in the core schema.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The schema the directory needs for discovery: the attribute, the server object class and an
// auxiliary class that hangs the attribute on organizations and organizational units.
constexpr const char* kSchema = R"(
dn: cn=ostra,cn=schema,cn=config
objectClass: olcSchemaConfig
cn: ostra
olcAttributeTypes: ( 1.3.6.1.4.1.55555.1.1 NAME 'ostrahost-info' EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
olcObjectClasses: ( 1.3.6.1.4.1.55555.2.1 NAME 'ZRPServer' SUP top STRUCTURAL MUST cn MAY ostrahost-info )
olcObjectClasses: ( 1.3.6.1.4.1.55555.2.2 NAME 'ostraHostInfoHolder' SUP top AUXILIARY MAY ostrahost-info )
)";

// Only the proxy user reads anything, so a discovery that skipped its bind would find nothing.
constexpr const char* kData = R"(dn: o=corp
objectClass: organization
objectClass: ostraHostInfoHolder
o: corp
ostrahost-info: {"configServers":["top.test:8443","top2.test"]}

dn: cn=proxy,o=corp
objectClass: person
cn: proxy
sn: proxy
userPassword: s3cret

dn: ou=srv,o=corp
objectClass: organizationalUnit
ou: srv

dn: cn=fs1,ou=srv,o=corp
objectClass: ZRPServer
cn: fs1

dn: cn=own,ou=srv,o=corp
objectClass: ZRPServer
cn: own
ostrahost-info: {"configServers":["own.test:9000"]}

dn: cn=dev,ou=srv,o=corp
objectClass: device
objectClass: ostraHostInfoHolder
cn: dev
ostrahost-info: {"configServers":["filtered.out"]}

dn: ou=bad,o=corp
objectClass: organizationalUnit
objectClass: ostraHostInfoHolder
ou: bad
ostrahost-info: not json

dn: cn=fs2,ou=bad,o=corp
objectClass: ZRPServer
cn: fs2

dn: ou=nokey,o=corp
objectClass: organizationalUnit
objectClass: ostraHostInfoHolder
ou: nokey
ostrahost-info: {"servers":["x"]}

dn: cn=fs3,ou=nokey,o=corp
objectClass: ZRPServer
cn: fs3
)";

}  // namespace

void Directory::Start() {
  ca_ = MakeCa(dir_, "ca");
  // A fatal assertion inside a helper returns from the helper alone, so Start has to ask for the
  // failure and stop here itself.
  if (::testing::Test::HasFatalFailure()) return;
  KeyPair server = MakeLeaf(dir_, ca_, "ldap", "/CN=ldap.test", {"ldap.test"});
  if (::testing::Test::HasFatalFailure()) return;
  ldap_port_ = FreePort();
  ldaps_port_ = FreePort();

  std::string d = dir_.path().string();
  // LDIF entries are split by blank lines, so each block ends in two line feeds. simple_bind=64
  // makes slapd refuse password binds on a connection without that much encryption strength, so
  // the proxy user has to bind over TLS.
  std::string config = "dn: cn=config\nobjectClass: olcGlobal\ncn: config\nolcPidFile: " + d +
                       "/slapd.pid\nolcTLSCACertificateFile: " + ca_.cert + "\nolcTLSCertificateFile: " +
                       server.cert + "\nolcTLSCertificateKeyFile: " + server.key +
                       "\nolcSecurity: simple_bind=64\n\n"
                       "dn: cn=module{0},cn=config\nobjectClass: olcModuleList\ncn: module{0}\n"
                       "olcModulePath: /usr/lib/ldap\nolcModuleLoad: back_mdb\n\n"
                       "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n";
  std::string core = Slurp("/etc/ldap/schema/core.ldif");
  ASSERT_NE(core.find("dn: "), std::string::npos) << "core schema missing";
  // Whatever stands before the first "dn: " is cut off, so the entry follows the blank line that
  // ends the block above. kSchema begins and ends with a line feed, which together with the ones
  // added here keeps it a separate entry.
  config += core.substr(core.find("dn: ")) + "\n" + kSchema +
            "\ndn: olcDatabase={1}mdb,cn=config\nobjectClass: olcDatabaseConfig\nobjectClass: olcMdbConfig\n"
            "olcDatabase: {1}mdb\nolcSuffix: o=corp\nolcDbDirectory: " + d + "/data\nolcDbMaxSize: 16777216\n"
            "olcAccess: {0}to * by dn.exact=\"cn=proxy,o=corp\" read by * auth\n";
  // Both directories must exist before slapadd runs: neither the config directory nor the mdb data
  // directory is created by it.
  std::filesystem::create_directories(dir_.path() / "slapd.d");
  std::filesystem::create_directories(dir_.path() / "data");
  // Database 0 is the config itself and has to be loaded first, because the run for database 1
  // reads its suffix and schema from slapd.d.
  for (auto [db, file, content] : {std::tuple{"0", "config.ldif", config}, std::tuple{"1", "data.ldif", std::string(kData)}}) {
    runtime::ProcessSpec add;
    add.program = "/usr/sbin/slapadd";
    add.args = {"-q", "-n", db, "-F", d + "/slapd.d", "-l", dir_.Write(file, content)};
    add.output = runtime::ProcessSpec::kCombined;
    runtime::ProcessResult r = RunToEnd(add);
    ASSERT_TRUE(r.ok()) << "slapadd -n" << db << ": " << r.out;
  }

  int pipefd[2];
  // Close-on-exec keeps both original pipe ends out of slapd; the copy made on descriptor 2 does
  // not inherit the flag. Once this process closes its own write end, slapd's standard error is
  // what keeps the pipe open, so the reader sees the end when slapd exits.
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::string urls = "ldap://127.0.0.1:" + std::to_string(ldap_port_) + "/ ldaps://127.0.0.1:" +
                     std::to_string(ldaps_port_) + "/";
  std::string slapd_d = d + "/slapd.d";
  // -d 256: stay in the foreground and log every operation (the statistics level) on standard error.
  const char* argv[] = {"/usr/sbin/slapd", "-F", slapd_d.c_str(), "-h", urls.c_str(), "-d", "256", nullptr};
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    // The pid is unspecified after a failed spawn, and the destructor signals any pid above 0.
    pid_ = -1;
    FAIL() << "cannot start slapd: " << rc;
  }
  // The thread takes over the read end and closes it when the log ends.
  reader_ = std::thread([this, fd = pipefd[0]] { ReadLog(fd); });
  ASSERT_TRUE(WaitForLine("slapd starting")) << "slapd did not start";
}

Directory::~Directory() {
  // The check matters when Start failed early: kill with pid -1 would signal every process the
  // user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();  // the log pipe ends with slapd
}

void Directory::ReadLog(int fd) {
  // Holds a line split over two reads until its line feed arrives. Text after the last line feed
  // never reaches lines_.
  std::string buf;
  char piece[4096];
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(piece, static_cast<std::size_t>(n));
    std::size_t nl;
    std::lock_guard lock(mu_);
    while ((nl = buf.find('\n')) != std::string::npos) {
      lines_.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // Without this flag a waiter would sit out its whole time limit after slapd has died.
  log_ended_ = true;
  cv_.notify_all();
}

// The search starts at the first line ever logged, so it also finds a line that arrived before the
// call. Within one call, from survives the wake-ups and no line is looked at twice.
bool Directory::WaitForLine(const std::string& needle) {
  std::unique_lock lock(mu_);
  std::size_t from = 0;
  // The bound only turns a hung directory into a failure; the wait ends on the line itself.
  return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
    for (; from < lines_.size(); ++from) {
      if (lines_[from].find(needle) != std::string::npos) return true;
    }
    // The end of the log also stops the wait; the test of from after it tells a match from an
    // ended log or a timeout.
    return log_ended_;
  }) && from < lines_.size();
}

std::vector<std::string> Directory::SearchesSinceLastCall() {
  // Each call needs its own number, since WaitForLine would otherwise find the marker of an
  // earlier call at once.
  std::string marker = "cn=marker" + std::to_string(++markers_) + ",o=corp";
  runtime::ProcessSpec search;
  search.program = "/usr/bin/ldapsearch";
  search.args = {"-x", "-H", "ldap://127.0.0.1:" + std::to_string(ldap_port_), "-s", "base", "-b", marker};
  // LDAPNOINIT keeps ldapsearch from taking settings from the machine's or the user's LDAP
  // configuration.
  search.env = std::map<std::string, std::string>{{"LDAPNOINIT", "1"}};
  search.output = runtime::ProcessSpec::kDiscard;
  RunToEnd(search);  // it finds nothing; the directory logs it all the same
  std::string marker_line = "SRCH base=\"" + marker + "\"";
  EXPECT_TRUE(WaitForLine(marker_line));

  std::lock_guard lock(mu_);
  std::vector<std::string> bases;
  for (; seen_ < lines_.size(); ++seen_) {
    const std::string& line = lines_[seen_];
    if (line.find(marker_line) != std::string::npos) {
      // Steps past the marker, so it is not counted and the next call begins with the line after
      // it.
      ++seen_;
      break;
    }
    std::size_t at = line.find("SRCH base=\"");
    if (at == std::string::npos) continue;
    // 11 is the length of SRCH base=" including the quote, so a line with SRCH
    // base="ou=srv,o=corp" yields ou=srv,o=corp.
    std::size_t begin = at + 11;
    bases.push_back(line.substr(begin, line.find('"', begin) - begin));
  }
  return bases;
}

}  // namespace discovery_test
