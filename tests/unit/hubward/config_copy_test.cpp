// The local configuration copy: its exact bytes and mode, reading it back, the files that count as
// no usable copy, and the comparison that decides whether a start-up record is passed on again.
#include "config_copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/record.hpp"

namespace {

namespace fs = std::filesystem;
using agentrpc::AgtOstraInfo;

// Each test gets a directory of its own, so a test may count the entries in it or rely on the copy
// not being there yet.
class ConfigCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/hubward-copy-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = (dir_ / ".configipc.conf").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteRaw(const std::string& text) {
    std::ofstream f(path_, std::ios::binary);
    f << text;
  }

  fs::path dir_;
  std::string path_;
};

// Every field set, a list of each kind ([] and two elements), and text the encoder must escape.
AgtOstraInfo Sample() {
  AgtOstraInfo r;
  r.Agi = {3, "cn=global", "false"};
  r.Asi = {7,      "cn=agent<1>&", "a1",    std::vector<std::string>{"gw1:443", "gw2:443"}, std::vector<std::string>{},
           "true", "8443",         "65001", "65000", "yes", 30, 1000, "false", "Debug"};
  return r;
}

TEST_F(ConfigCopyTest, WritesCompactJsonAndReadsItBack) {
  AgtOstraInfo r = Sample();
  ASSERT_EQ(hubward::HubwardWriteconfigfile(r, path_), nullptr);
  base::Result<std::string> text = base::ReadFile(path_);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"Agi":{"version":3,"fdn":"cn=global","useinsecure":"false"},)"
            R"("Asi":{"version":7,"fdn":"cn=agent\u003c1\u003e\u0026","id":"a1","gatewayservers":["gw1:443","gw2:443"],)"
            R"("dataservers":[],"agentisenabled":"true","agtport":"8443","rcagtport":"65001","scanport":"65000",)"
            R"("throttleenabled":"yes","throttleduration":30,"Throttlefilelimit":1000,"IsOfflineModeActive":"false",)"
            R"("loglvl":"Debug"}})");
  base::Result<AgtOstraInfo> back = hubward::readconfigfile(path_);
  ASSERT_TRUE(back) << back.error()->Error();
  EXPECT_TRUE(hubward::SameConfig(*back, r));
  ASSERT_TRUE(back->Asi.DataServers.has_value());  // [] stays [], not null
  EXPECT_TRUE(back->Asi.DataServers->empty());

  // A shorter record leaves nothing of the longer one behind.
  AgtOstraInfo small;
  // The lists are left unset here, so they appear as null in the text below, unlike the [] that
  // the sample's empty list gave.
  small.Asi.AgtPort = "8000";
  ASSERT_EQ(hubward::HubwardWriteconfigfile(small, path_), nullptr);
  EXPECT_EQ(*base::ReadFile(path_),
            R"({"Agi":{"version":0,"fdn":"","useinsecure":""},"Asi":{"version":0,"fdn":"","id":"",)"
            R"("gatewayservers":null,"dataservers":null,"agentisenabled":"","agtport":"8000","rcagtport":"",)"
            R"("scanport":"","throttleenabled":"","throttleduration":0,"Throttlefilelimit":0,)"
            R"("IsOfflineModeActive":"","loglvl":""}})");
  base::Result<AgtOstraInfo> back_small = hubward::readconfigfile(path_);
  ASSERT_TRUE(back_small);
  EXPECT_FALSE(back_small->Asi.GatewayServers.has_value());
  EXPECT_TRUE(hubward::SameConfig(*back_small, small));
}

TEST_F(ConfigCopyTest, NewFileIsOwnerOnlyWhateverTheUmask) {
  // A umask of 0 takes no bits away, so the mode found is the one the writer asked for. The old
  // mask is put back before the first assertion, which could leave the test early.
  mode_t old = ::umask(0);
  base::Error err = hubward::HubwardWriteconfigfile(Sample(), path_);
  ::umask(old);
  ASSERT_EQ(err, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so none of those may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ConfigCopyTest, ReplacedFileIsOwnerOnlyWhateverTheOldOneAllowed) {
  WriteRaw("{}");
  // The old file is at 0744. Writing into it in place would keep that mode, while the copy has to
  // end at 0600.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(hubward::HubwardWriteconfigfile(Sample(), path_), nullptr);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A link at the copy's path (placed there by whoever could write the directory) is replaced by the
// copy; what it pointed at is neither written nor created.
TEST_F(ConfigCopyTest, LinkAtThePathIsReplacedNotFollowed) {
  const fs::path target = dir_ / "elsewhere";
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    // fs::remove takes away the link itself and not what it points at, so the target needs a
    // removal of its own before the second round.
    fs::remove(path_);
    fs::remove(target);
    if (!dangling) std::ofstream(target) << "precious";
    fs::create_symlink(target, path_);
    ASSERT_EQ(hubward::HubwardWriteconfigfile(Sample(), path_), nullptr);
    // is_symlink looks at the path without following it, so this fails if the link is still in
    // place, even when its target holds a good copy.
    EXPECT_FALSE(fs::is_symlink(path_));
    EXPECT_TRUE(hubward::readconfigfile(path_).ok());
    // Opening a dangling link for writing would create its target, so a target that exists now
    // means the link was followed.
    if (dangling) EXPECT_FALSE(fs::exists(target));
    else EXPECT_EQ(*base::ReadFile(target.string()), "precious");
  }
}

// A reader polling the copy while it is rewritten with records of other lengths sees one of them
// whole every time, never an empty or cut file. Nothing else is left in the directory.
TEST_F(ConfigCopyTest, ReaderNeverSeesAPartialCopy) {
  AgtOstraInfo long_rec = Sample();
  // An id of 65536 characters against a record with just a port: the lengths are far enough apart
  // that a rewrite in place would show as a cut or mixed text.
  long_rec.Asi.Id.assign(64 << 10, 'l');
  AgtOstraInfo short_rec;
  short_rec.Asi.AgtPort = "8000";
  // There must be a copy before the reader starts, since a missing file would be counted as torn.
  ASSERT_EQ(hubward::HubwardWriteconfigfile(short_rec, path_), nullptr);

  std::atomic<bool> writing{true};
  // Plain integers are enough: the reader thread alone changes them, and the test looks at them
  // after join().
  int polls = 0, torn = 0;
  std::thread reader([&] {
    while (writing.load()) {
      ++polls;
      base::Result<AgtOstraInfo> r = hubward::readconfigfile(path_);
      if (!r || !(hubward::SameConfig(*r, long_rec) || hubward::SameConfig(*r, short_rec))) ++torn;
    }
  });
  // Even rounds write the long record and odd ones the short, so each write changes the length;
  // the last, i = 299, leaves the short one.
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(hubward::HubwardWriteconfigfile(i % 2 ? short_rec : long_rec, path_), nullptr);
  writing = false;
  reader.join();
  EXPECT_GT(polls, 0);
  EXPECT_EQ(torn, 0) << "of " << polls << " reads";
  // The copy itself is the one entry allowed. A temporary file left over from any of the writes
  // would raise the count.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigCopyTest, RecordTooLargeToKeepWritesNothing) {
  ASSERT_EQ(hubward::HubwardWriteconfigfile(Sample(), path_), nullptr);
  AgtOstraInfo huge = Sample();
  // The id alone is as long as the limit, so the JSON around it is certain to take the text over
  // it.
  huge.Asi.Id.assign(hubward::kMaxCopyBytes, 'x');
  base::Error err = hubward::HubwardWriteconfigfile(huge, path_);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Error(), ::testing::EndsWith("bytes is over the limit of 1048576 bytes"));
  // The earlier copy has to survive the refusal, which means the size is judged before the old
  // file is touched.
  base::Result<AgtOstraInfo> kept = hubward::readconfigfile(path_);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(hubward::SameConfig(*kept, Sample()));
}

TEST_F(ConfigCopyTest, WriteFailureIsReturned) {
  // The parent directory does not exist, so no file can be created. The error has to name the
  // copy's own path, whatever file the writer tried to open.
  std::string missing = (dir_ / "absent" / ".configipc.conf").string();
  base::Error err = hubward::HubwardWriteconfigfile(Sample(), missing);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "open " + missing + ": no such file or directory");
}

TEST_F(ConfigCopyTest, UnusableCopies) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string error;  // the whole text, or its start for the decoder's own type errors
  };
  // Each text stops the decoder at a different point: "agtport=8000" at its first character, the
  // cut object at its end, and the x after an object that is complete by itself.
  const Case cases[] = {
      {"missing", std::nullopt, "open " + path_ + ": no such file or directory"},
      {"not JSON", "agtport=8000", "invalid character 'a' looking for beginning of value"},
      {"empty", "", "unexpected end of JSON input"},
      {"cut short", R"({"Asi":{"agtport":"8000")", "unexpected end of JSON input"},
      {"trailing data", R"({"Asi":{"agtport":"8000"}} x)", "invalid character 'x' after top-level value"},
      {"wrong type", R"({"Asi":{"agtport":8000}})",
       "json: cannot unmarshal number into Go struct field "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before, so that a case without content really runs without a
    // file.
    fs::remove(path_);
    if (c.content) WriteRaw(*c.content);
    base::Result<AgtOstraInfo> r = hubward::readconfigfile(path_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error()->Error(), ::testing::StartsWith(c.error));
  }
}

TEST_F(ConfigCopyTest, ReadingToleratesSpacingKeyOrderAndLetterCase) {
  // Here "asi" and "AGTPORT" differ in case from the keys the writer uses, Agi comes last, and
  // there is white space around the tokens.
  WriteRaw("\n{ \"asi\" : { \"AGTPORT\": \"8443\", \"gatewayservers\": [ ] },\n  \"Agi\": {\"version\": 3} }\n");
  base::Result<AgtOstraInfo> r = hubward::readconfigfile(path_);
  ASSERT_TRUE(r) << r.error()->Error();
  AgtOstraInfo want;
  want.Agi.Version = 3;
  want.Asi.AgtPort = "8443";
  // A list written as [ ] is present but empty. Leaving this field unset would mean null, which
  // SameConfig tells apart.
  want.Asi.GatewayServers = std::vector<std::string>{};
  EXPECT_TRUE(hubward::SameConfig(*r, want));
}

TEST(SameConfig, FieldByFieldWithNullAndEmptyListsDifferent) {
  const AgtOstraInfo base_rec = Sample();
  struct Case {
    const char* name;
    void (*change)(AgtOstraInfo&);
    bool same;
  };
  // A lambda without captures converts to the function pointer in Case. Each changes one thing in
  // its own copy of the sample, so a false result can be put down to that field.
  const Case cases[] = {
      {"identical", [](AgtOstraInfo&) {}, true},
      {"empty list vs null", [](AgtOstraInfo& r) { r.Asi.DataServers.reset(); }, false},
      {"null vs empty list", [](AgtOstraInfo& r) { r.Asi.GatewayServers = std::vector<std::string>{}; }, false},
      {"list element", [](AgtOstraInfo& r) { (*r.Asi.GatewayServers)[1] = "gw3:443"; }, false},
      {"list order", [](AgtOstraInfo& r) { std::swap((*r.Asi.GatewayServers)[0], (*r.Asi.GatewayServers)[1]); }, false},
      {"list length", [](AgtOstraInfo& r) { r.Asi.GatewayServers->pop_back(); }, false},
      {"global part", [](AgtOstraInfo& r) { r.Agi.AllowDataInSecure = "true"; }, false},
      {"port", [](AgtOstraInfo& r) { r.Asi.AgtPort = "8444"; }, false},
      {"last field", [](AgtOstraInfo& r) { r.Asi.LogLvl = "Error"; }, false},
      {"integer field", [](AgtOstraInfo& r) { r.Asi.Throttlefilelimit = 1001; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgtOstraInfo other = base_rec;
    c.change(other);
    // Compared in both directions, so a check that looks at the lists of one side alone would be
    // caught.
    EXPECT_EQ(hubward::SameConfig(base_rec, other), c.same);
    EXPECT_EQ(hubward::SameConfig(other, base_rec), c.same);
  }
}

}  // namespace
