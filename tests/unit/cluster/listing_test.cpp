// The admin-file exchange and the listings against the FUSE fake of the cluster service, mounted at
// the real path inside this test process's own mount namespace (so the host sees nothing). Needs root
// and /dev/fuse; the tests skip themselves otherwise.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "manage/klx.hpp"
#include "vfs/vfs.hpp"

// Runs the cluster request exchange, the two resource listings and the registration built on them
// against a spawned fake file system, and compares results, error texts, log entries and the exact
// bytes sent. main first gives the process a private mount namespace, or records why it cannot, in
// which case the fixture skips each test. A test mounts the fake or an empty directory, drops
// reply or failure files into a shared script directory, calls the code under test, then reads
// back the numbered request files the fake left there. Mounting has to come before the first call,
// while scripts may be changed between calls.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Set by main before the tests run, then only read. SetUp skips on it, and TearDown uses it to
// know that nothing was mounted.
std::string g_no_namespace;  // why the fake cannot be mounted here, if it cannot

const std::string kMountPoint = "/admin/Vorlin/Cluster";
const std::string kConfig(vfs::kClusterConfigFile);
const std::string kManage(vfs::kClusterManageFile);
const std::string kConfigDir = "/etc/opt/vorlin";

// Reads to end of stream instead of asking for a size, which also works for files under /proc. A
// file that cannot be opened gives an empty string, so callers that care about existence check it
// separately.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ManagedRes {
  std::string name, type, state, location;
};
struct ConfiguredRes {
  std::string name, type, dn;
};

// Builds a management listing reply around the given resources. Incarnation, revision and start
// time are fixed, which is why the expected records below show Incarnation:3 and
// UpSince:2024-03-05 14:07. Values are pasted in without XML escaping.
std::string ManageReply(const std::vector<ManagedRes>& rs) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<klxReply><clusterManage><listClusterResources>";
  for (const auto& r : rs)
    x += "<resourceInfo><name>" + r.name + "</name><resourceType>" + r.type + "</resourceType><state>" + r.state +
         "</state><location>" + r.location + "</location><incarnation>3</incarnation><revision>9</revision>"
         "<upSince>2024-03-05 14:07</upSince></resourceInfo>";
  return x + "<result value=\"0\"><description>OK</description></result></listClusterResources></clusterManage>"
             "</klxReply>\n";
}

// Builds a configuration listing reply. The pool name is derived from the resource name, so p1
// gets p1_POOL. Values go in unescaped, which lets a test pass markup as a type and have it become
// a nested element.
std::string ConfigReply(const std::vector<ConfiguredRes>& rs) {
  std::string x = "<klxReply><clusterConfig><listClusterResources>";
  for (const auto& r : rs)
    x += "<resourceInfo><name>" + r.name + "</name><resourceType>" + r.type + "</resourceType><ipAddress>10.1.1.1"
         "</ipAddress><distinguishedName>" + r.dn + "</distinguishedName><poolName>" + r.name +
         "_POOL</poolName></resourceInfo>";
  return x + "<result value=\"0\"><description>OK</description></result></listClusterResources></clusterConfig>"
             "</klxReply>";
}

// The exact bytes a request should have on the admin file: the preamble first, then the document
// inside its envelope.
std::string Wrapped(std::string_view doc) {
  return std::string(manage::kPreamble) + "<klxRequest>" + std::string(doc) + "</klxRequest>";
}

class ClusterFsTest : public ::testing::Test {
 protected:
  // The skip check must stay ahead of the mounts: without a private namespace they would land in
  // the host's own tree.
  void SetUp() override {
    if (!g_no_namespace.empty()) GTEST_SKIP() << g_no_namespace;
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/clusterfs_script_XXXXXX";
    script_ = ::mkdtemp(tmpl);
    // A private, empty configuration directory for the server name.
    fs::create_directories(kConfigDir);
    ASSERT_EQ(::mount("tmpfs", kConfigDir.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    // Done after the tmpfs is mounted, because a mount hides whatever directories were created
    // beneath its mount point earlier.
    fs::create_directories(fs::path(vfs::kDirectoryConfigFile).parent_path());
    ServerNameLine("server-name=node1");
    fs::create_directories(kMountPoint);
  }

  void TearDown() override {
    // GoogleTest calls TearDown for skipped tests too, and tests using MountNothing never start a
    // child. The guard matters because kill with a pid of -1 would signal every process it may
    // reach. Waiting for the child ensures it is gone before its script directory is deleted.
    if (fake_ > 0) {
      ::kill(fake_, SIGTERM);
      ::waitpid(fake_, nullptr, 0);
    }
    // After a skip there are no mounts and script_ is empty, so nothing is left to undo. Otherwise
    // the lazy unmounts detach the directories even if something still holds them open.
    if (!g_no_namespace.empty()) return;
    ::umount2(kMountPoint.c_str(), MNT_DETACH);
    ::umount2(kConfigDir.c_str(), MNT_DETACH);
    fs::remove_all(script_);
  }

  // Replaces the whole file, so a test can call it again to override the line from SetUp. The
  // temporary stream closes at the end of the statement, so the content is on disk before the next
  // call reads it. Other settings surround the line, so the reader has to pick it out.
  void ServerNameLine(const std::string& line) {
    std::ofstream(std::string(vfs::kDirectoryConfigFile)) << "ldap-host=ldap.test\n" << line << "\nport=636\n";
  }

  // Starts the fake over the admin directory and waits until it answers.
  void MountFake() {
    std::string prog = CLUSTERFS_FAKE;
    char* argv[] = {prog.data(), const_cast<char*>(kMountPoint.c_str()), script_.data(), nullptr};
    // The child inherits this process's mount namespace, which is what makes its mount visible
    // here and nowhere else.
    ASSERT_EQ(::posix_spawn(&fake_, prog.c_str(), nullptr, nullptr, argv, environ), 0);
    // Up to 500 polls with 10 ms pauses, so roughly five seconds before giving up.
    for (int i = 0; i < 500; ++i) {
      // The blanks on both sides match the path as a whole mountinfo field, so a longer path that
      // merely begins with it does not count.
      if (Slurp("/proc/self/mountinfo").find(" " + kMountPoint + " ") != std::string::npos) return;
      // With WNOHANG, waitpid gives 0 while the child still runs. Any other value ends the wait at
      // once instead of using up the full five seconds.
      ASSERT_EQ(::waitpid(fake_, nullptr, WNOHANG), 0) << "the fake exited";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the fake did not mount";
  }

  // An empty directory over the admin directory: a server outside any cluster.
  void MountNothing() { ASSERT_EQ(::mount("tmpfs", kMountPoint.c_str(), "tmpfs", 0, "mode=0755"), 0); }

  // The name tells the fake what the file means: the admin file's name plus ".reply" holds the
  // bytes to answer with, plus ".fail" a word naming the misbehaviour. A later call with the same
  // name replaces the content.
  void Script(const std::string& name, const std::string& content) {
    std::ofstream(fs::path(script_) / name, std::ios::binary) << content;
  }
  // Removing a file that does not exist is not an error for fs::remove, so callers may clear
  // scripts they never wrote.
  void Unscript(const std::string& name) { fs::remove(fs::path(script_) / name); }

  // The requests the fake received on one admin file, in order.
  std::vector<std::string> Requests(const std::string& file) {
    std::vector<std::string> out;
    // Numbering starts at 1 and the loop stops at the first missing number. The files pile up over
    // a whole test, so a test that calls repeatedly has to compare counts before and after.
    for (int n = 1; fs::exists(fs::path(script_) / (file + ".req." + std::to_string(n))); ++n)
      out.push_back(Slurp(fs::path(script_) / (file + ".req." + std::to_string(n))));
    return out;
  }

  // Shared with the fake in both directions: scripts go in, recorded requests come out.
  std::string script_;
  pid_t fake_ = -1;
};

TEST_F(ClusterFsTest, ExchangeWritesPreambleAndEnvelopeAndReadsTheWholeReply) {
  MountFake();
  const std::string big(10000, 'z');  // several 4 KiB reads
  const std::string reply =
      "<?xml version=\"1.0\"?>\n<!-- ok -->\n<klxReply><doc a=\"1\">x &amp; y</doc>" + big + "</klxReply>\n";
  Script("ClusterConfig.cmd.reply", reply);
  auto r = manage::DoKLXRequest(kConfig, "LISTVOL", "<q>1</q>");
  ASSERT_TRUE(r) << r.error()->Error();
  // Only the text inside the envelope comes back, and it is raw: the entity stays "&amp;", while
  // the declaration, the comment and the final newline outside the envelope are gone.
  EXPECT_EQ(*r, "<doc a=\"1\">x &amp; y</doc>" + big);
  EXPECT_THAT(Requests("ClusterConfig.cmd"), ElementsAre(Wrapped("<q>1</q>")));

  // The lower-level call puts the given preamble directly before the document, adds no envelope,
  // and returns the reply byte for byte.
  auto raw = manage::doCmdRequest(kConfig, "LISTVOL", "plain", "PRE");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, reply);
  EXPECT_EQ(Requests("ClusterConfig.cmd").back(), "PREplain");
}

TEST_F(ClusterFsTest, ExchangeFailures) {
  MountFake();
  // Needed for its length: in the "short" case the fake accepts half the request, rounded down,
  // and the log entry must give both numbers.
  const std::string req = Wrapped("<q/>");
  struct Case {
    std::string fail;  // the fake's misbehaviour; "absent": no admin file; "reply": a wrong reply
    std::string error, log;
  } cases[] = {
      {"absent", "open " + kConfig + ": no such file or directory",
       "error: Open file " + kConfig + " failed, error = open " + kConfig + ": no such file or directory"},
      {"open", "open " + kConfig + ": permission denied",
       "error: Open file " + kConfig + " failed, error = open " + kConfig + ": permission denied"},
      {"write", "write " + kConfig + ": input/output error",
       "error: write file " + kConfig + " failed, error = write " + kConfig + ": input/output error"},
      {"short", "ErrInternalError: Error writing request to file",
       "error: Error writing request to file: " + kConfig + ", written: " + std::to_string(req.size() / 2) +
           ", requested: " + std::to_string(req.size())},
      {"read", "read " + kConfig + ": input/output error",
       "error: read file " + kConfig + " failed, error = read " + kConfig + ": input/output error"},
      {"reply", "expected element type <klxReply> but have <virtualIO>",
       "error: Error decoding klx reply, err: expected element type <klxReply> but have <virtualIO>, data: "
       "<virtualIO/><klxReply>late</klxReply>"},
  };
  // Each round clears both scripts first, so a failure left from the previous case cannot mask the
  // current one. With "absent" neither is written again, and the open itself fails.
  for (const auto& c : cases) {
    Unscript("ClusterConfig.cmd.fail");
    Unscript("ClusterConfig.cmd.reply");
    // The right envelope follows a wrong first element. The expected error shows that decoding
    // judges the first element and does not search on for a later match.
    if (c.fail == "reply") Script("ClusterConfig.cmd.reply", "<virtualIO/><klxReply>late</klxReply>");
    else if (c.fail != "absent") Script("ClusterConfig.cmd.fail", c.fail);
    // A fresh capture per case, so ElementsAre can demand exactly one entry for each failure.
    cluster_test::LogCapture log;
    auto r = manage::DoKLXRequest(kConfig, "LISTVOL", "<q/>");
    ASSERT_FALSE(r) << c.fail;
    EXPECT_EQ(r.error()->Error(), c.error);
    EXPECT_THAT(log.Entries(), ElementsAre(c.log)) << c.fail;
  }
}

TEST_F(ClusterFsTest, ConfigurationListingKeepsPoolResourcesInOrder) {
  MountFake();
  Script("ClusterConfig.cmd.reply", ConfigReply({
                                        {"p1", "pool", "cn=p1,o=corp"},
                                        {"v1", "volume", "cn=v1,o=corp"},
                                        {"p2", "Pool", "cn=p2,o=corp"},  // case-sensitive
                                        {"p3", "storagepool-x", "cn=p3,o=corp"},
                                        {"p4", "<kind>pool</kind>", "cn=p4,o=corp"},  // raw inner XML counts
                                    }));
  auto list = vfs::GetResourceList();
  ASSERT_TRUE(list) << list.error()->Error();
  std::vector<std::string> got;
  for (const auto& e : *list) got.push_back(e.Name + "|" + e.DistinguishedName + "|" + e.PoolName);
  // The type is matched as a case-sensitive substring: "storagepool-x" and the nested markup both
  // contain "pool" and stay, while "volume" and "Pool" drop out.
  EXPECT_THAT(got, ElementsAre("p1|cn=p1,o=corp|p1_POOL", "p3|cn=p3,o=corp|p3_POOL", "p4|cn=p4,o=corp|p4_POOL"));
  EXPECT_THAT(Requests("ClusterConfig.cmd"), ElementsAre(Wrapped(vfs::kListConfigRequest)));
}

TEST_F(ClusterFsTest, ManagementListingSelectsRunningPools) {
  MountFake();
  Script("ClusterManage.cmd.reply", ManageReply({
                                        {"p1", "pool", "Running", "node1"},
                                        {"p2", "pool", "running", "node1"},
                                        {"p3", "pool", "Offline", "node2"},
                                        {"v1", "volume", "Running", "node1"},
                                    }));
  struct Case {
    bool running_only;
    // State is compared exactly, so p2 with "running" is missing from the first case. The second
    // keeps pools in any state, and the volume appears in neither.
    std::vector<std::string> names;
  } cases[] = {{true, {"p1"}}, {false, {"p1", "p2", "p3"}}};
  for (const auto& c : cases) {
    auto list = vfs::GetResourcesToManageList(c.running_only);
    ASSERT_TRUE(list) << list.error()->Error();
    std::vector<std::string> names;
    for (const auto& e : *list) names.push_back(e.Name);
    EXPECT_EQ(names, c.names) << c.running_only;
    // p1 leads both lists, so one text serves both cases. The revision in the reply has no
    // counterpart in the record.
    EXPECT_EQ(base::Sprintf("%+v", list->front()),
              "{Name:p1 State:Running Location:node1 Incarnation:3 UpSince:2024-03-05 14:07}");
  }
  // Both calls send the same request, so the selection by state happens on this side after the
  // reply arrives.
  EXPECT_THAT(Requests("ClusterManage.cmd"), ElementsAre(Wrapped(vfs::kListManageRequest), Wrapped(vfs::kListManageRequest)));
}

TEST_F(ClusterFsTest, ListingFailuresAreLoggedAndReturned) {
  MountFake();
  // The outer envelope is valid and only the element inside is wrong, so the exchange succeeds and
  // the listing alone logs an error.
  Script("ClusterManage.cmd.reply", "<klxReply><clusterConfig/></klxReply>");
  {
    cluster_test::LogCapture log;
    auto list = vfs::GetResourcesToManageList(true);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error()->Error(), "expected element type <clusterManage> but have <clusterConfig>");
    EXPECT_THAT(log.Entries(), ElementsAre("error: Error in get resource list, error decoding xml response: "
                                           "expected element type <clusterManage> but have <clusterConfig>"));
  }
  // The reply script is still in place, so the failure script takes precedence over it. This time
  // the exchange logs first and the listing adds its own entry.
  Script("ClusterManage.cmd.fail", "read");
  {
    cluster_test::LogCapture log;
    auto list = vfs::GetResourcesToManageList(true);
    ASSERT_FALSE(list);
    EXPECT_THAT(log.Entries(),
                ElementsAre(HasSubstr("error: read file"),
                            "error: Error in get resource list, error processing klx request: read " + kManage +
                                ": input/output error"));
  }
}

TEST_F(ClusterFsTest, UniqueNameFromResourceName) {
  MountFake();
  Script("ClusterConfig.cmd.reply", ConfigReply({
                                        {"p1", "pool", "cn=first_srv,o=corp"},
                                        {"p1", "pool", "cn=second_srv,o=corp"},
                                        {"v1", "volume", "cn=v1,o=corp"},
                                    }));
  auto names = vfs::GetUniqueNameFromResourceName("p1");
  ASSERT_TRUE(names);
  // Two resources share the name p1 and the first one wins. The short name is the cn value of its
  // distinguished name, so "cn=first_srv,o=corp" gives "first_srv".
  EXPECT_EQ(names->first, "first_srv");
  EXPECT_EQ(names->second, "cn=first_srv,o=corp");
  // Three misses after the one hit above make the four requests counted below.
  for (const char* missing : {"v1", "P1", ""}) {  // not a pool, other case, nothing
    auto r = vfs::GetUniqueNameFromResourceName(missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error()->Error(), "Could not find resource in cluster");
  }
  // Nothing is cached: every call asks again.
  EXPECT_EQ(Requests("ClusterConfig.cmd").size(), 4u);

  Unscript("ClusterConfig.cmd.reply");
  cluster_test::LogCapture log;
  auto r = vfs::GetUniqueNameFromResourceName("p1");
  ASSERT_FALSE(r);
  const std::string open_error = "open " + kConfig + ": no such file or directory";
  EXPECT_EQ(r.error()->Error(), open_error);
  // Only the last entry is checked, because the lower layers log the same failed open before this
  // one does.
  EXPECT_EQ(log.Entries().back(), "error: Failed to get resource list, error = " + open_error);
}

TEST_F(ClusterFsTest, RegistersThisNodesResources) {
  MountFake();
  Script("ClusterManage.cmd.reply", ManageReply({
                                        {"p1", "pool", "Running", "node1"},
                                        {"p2", "pool", "Running", "node2"},
                                        {"p3", "pool", "Offline", "node2"},
                                        {"p5", "pool", "running", "node2"},
                                        {"v1", "volume", "Running", "node1"},
                                    }));
  Script("ClusterConfig.cmd.reply", ConfigReply({
                                        {"p1", "pool", "cn=p1_srv,o=corp"},
                                        {"p2", "pool", "cn=p2_srv,o=corp"},
                                        {"p3", "pool", "cn=p3_srv,o=corp"},
                                        {"p5", "pool", "cn=p5_srv,o=corp"},
                                    }));
  // With this server being node1, the first case takes only p1, since p2 runs on node2. The second
  // adds p3 and p5: "running" in lower case is not "Running", so p5's location does not matter,
  // while p2 is still left out.
  struct Case {
    bool running_only;
    std::string registered;
    std::size_t config_requests;
  } cases[] = {
      {true, "[{Cn:pre Fdn:x Name:pre} {Cn:p1_srv Fdn:cn=p1_srv,o=corp Name:p1}]", 1},
      // Pools in any state but "Running" are taken wherever they are.
      {false,
       "[{Cn:pre Fdn:x Name:pre} {Cn:p1_srv Fdn:cn=p1_srv,o=corp Name:p1} {Cn:p3_srv Fdn:cn=p3_srv,o=corp Name:p3} "
       "{Cn:p5_srv Fdn:cn=p5_srv,o=corp Name:p5}]",
       3},
  };
  for (const auto& c : cases) {
    // Recorded requests accumulate across the cases, so the second one starts at 1 and ends at 4,
    // a difference of 3.
    const std::size_t before = Requests("ClusterConfig.cmd").size();
    // The entry already present shows that results are appended and existing content is kept.
    std::vector<vfs::ResourceData> list{{"pre", "x", "pre"}};
    cluster_test::LogCapture log;
    EXPECT_EQ(vfs::GetResourcesToRegister(list, c.running_only), 0);
    EXPECT_EQ(base::Sprintf("%+v", list), c.registered);
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_THAT(entries[0], HasSubstr("info: Resources to manage = [{Name:p1 State:Running Location:node1 "
                                      "Incarnation:3 UpSince:2024-03-05 14:07} {Name:p2"));
    EXPECT_THAT(entries[0], ::testing::EndsWith("}] and server is node1"));
    EXPECT_EQ(entries[1], "info: Resources to register = " + c.registered);
    // One management listing, then one configuration listing per resource registered.
    EXPECT_EQ(Requests("ClusterConfig.cmd").size() - before, c.config_requests);
  }
  // One management listing for each of the two cases, however many resources were registered.
  EXPECT_EQ(Requests("ClusterManage.cmd").size(), 2u);
}

TEST_F(ClusterFsTest, RegistrationStopsAtAResourceMissingFromTheConfiguration) {
  MountFake();
  Script("ClusterManage.cmd.reply", ManageReply({
                                        {"p1", "pool", "Running", "node1"},
                                        {"p4", "pool", "Running", "node1"},
                                        {"p6", "pool", "Running", "node1"},
                                    }));
  Script("ClusterConfig.cmd.reply", ConfigReply({{"p1", "pool", "cn=p1_srv,o=corp"}, {"p6", "pool", "cn=p6,o=corp"}}));
  std::vector<vfs::ResourceData> list;
  cluster_test::LogCapture log;
  // p1 is registered, p4 has no configuration entry and ends the run, and p6 is never reached
  // although both listings contain it.
  EXPECT_EQ(vfs::GetResourcesToRegister(list, true), -1);
  EXPECT_EQ(base::Sprintf("%v", list), "[{p1_srv cn=p1_srv,o=corp p1}]");  // what came before stays
  EXPECT_EQ(log.Entries().back(), "error: Failed to get resource list, error = Could not find resource in cluster");
}

TEST_F(ClusterFsTest, ServerNameWithBlanksMatchesNoNode) {
  MountFake();
  ServerNameLine("server-name = node1");
  Script("ClusterManage.cmd.reply", ManageReply({{"p1", "pool", "Running", "node1"}}));
  Script("ClusterConfig.cmd.reply", ConfigReply({{"p1", "pool", "cn=p1_srv,o=corp"}}));
  std::vector<vfs::ResourceData> list;
  cluster_test::LogCapture log;
  // The blank after the equals sign stays part of the value, so " node1" is compared with "node1"
  // and the pool is passed over. Finding no match is still success, and the doubled blank in the
  // log entry below shows the value as read.
  EXPECT_EQ(vfs::GetResourcesToRegister(list, true), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_THAT(log.Entries().front(), ::testing::EndsWith("and server is  node1"));
}

TEST_F(ClusterFsTest, ManagementListingFailureFailsRegistration) {
  MountFake();
  Script("ClusterManage.cmd.fail", "write");
  std::vector<vfs::ResourceData> list{{"pre", "x", "pre"}};
  cluster_test::LogCapture log;
  EXPECT_EQ(vfs::GetResourcesToRegister(list, true), -1);
  // The list passed in is left as it was when the management listing fails.
  EXPECT_EQ(list.size(), 1u);
  const std::string err = "write " + kManage + ": input/output error";
  // One cause is logged three times, from the inside out: by the exchange, by the listing, and by
  // the registration.
  EXPECT_THAT(log.Entries(), ElementsAre("error: write file " + kManage + " failed, error = " + err,
                                         "error: Error in get resource list, error processing klx request: " + err,
                                         "error: Failed to get resource list, error = " + err));
}

TEST_F(ClusterFsTest, OutsideAClusterNothingIsRegistered) {
  MountNothing();
  std::vector<vfs::ResourceData> list{{"pre", "x", "pre"}};
  cluster_test::LogCapture log;
  // A missing management file counts as an empty listing and not as an error, unlike the bare
  // exchange, which fails on an absent file. Only a debug entry mentions it, and the rest of the
  // registration runs as usual.
  EXPECT_EQ(vfs::GetResourcesToRegister(list, true), 0);
  EXPECT_EQ(base::Sprintf("%v", list), "[{pre x pre}]");
  EXPECT_THAT(log.Entries(),
              ElementsAre("debug: " + kManage + " not found, server doesn't appear to be a cluster environment",
                          "info: Resources to manage = [] and server is node1",
                          "info: Resources to register = [{Cn:pre Fdn:x Name:pre}]"));
  auto direct = vfs::GetResourcesToManageList(false);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->empty());
}

TEST_F(ClusterFsTest, ConcurrentExchangesKeepTheirOwnRequests) {
  MountFake();
  Script("ClusterConfig.cmd.reply", "<klxReply>same</klxReply>");
  constexpr int kThreads = 8;
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates. That makes a lock unnecessary.
  std::vector<std::string> replies(kThreads);
  std::vector<std::thread> threads;
  // The index is captured by value, because the loop variable moves on while the threads run.
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto r = manage::DoKLXRequest(kConfig, "LISTVOL", "<q n=\"" + std::to_string(i) + "\"/>");
      replies[i] = r ? *r : r.error()->Error();
    });
  // The replies may be read only after every writer has finished.
  for (auto& t : threads) t.join();
  // Arrival order is up to the scheduler, so requests are compared as sets. A request lost or
  // mixed with another thread's would leave one of the eight expected texts missing.
  std::set<std::string> want;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(replies[i], "same");
    want.insert(Wrapped("<q n=\"" + std::to_string(i) + "\"/>"));
  }
  auto got = Requests("ClusterConfig.cmd");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

}  // namespace

// Prepares isolation before any fixture runs, stopping at the first step that fails and keeping
// its reason. A new namespace alone is not enough: mounts inherited as shared would still
// propagate to the host, so the whole tree is made private recursively.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Mounts made from here on are this process's own and vanish with it.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) g_no_namespace = "/dev/fuse is not usable";
  else if (::unshare(CLONE_NEWNS) != 0)
    g_no_namespace = std::string("no private mount namespace: ") + std::strerror(errno);
  else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    g_no_namespace = std::string("cannot make mounts private: ") + std::strerror(errno);
  // Skipped tests do not count as failures, so a machine without root or FUSE still gets exit
  // status 0.
  return RUN_ALL_TESTS();
}
