// The cipher file rules: trimmed lines, exact names only, file order and duplicates kept.
#include "tlscipher/tlscipher.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// Gives each test a scratch directory of its own. A test writes a cipher file there, passes its
// path to readConfigFile, hands the resulting lines to getCipherSuits and compares the code points
// in order; the failure tests use a path that cannot be read as a file.
class CipherFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates parallel runs and the test name separates tests within one process,
    // so no test sees another's cipher.config.
    dir_ = std::filesystem::temp_directory_path() /
           ("tlscipher_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The file name is fixed, so a second call in the same test replaces the first file's content.
  // Read the returned path before calling again.
  std::string Write(const std::string& content) {
    std::string path = (dir_ / "cipher.config").string();
    // Binary mode keeps "\r\n" and a missing final line feed exactly as given. The unnamed stream
    // is destroyed at the end of this statement, which flushes and closes the file before the path
    // is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

struct Case {
  const char* name;
  const char* content;
  std::vector<std::uint16_t> want;
};

TEST_F(CipherFile, BuildsTheListFromTheFile) {
  // An empty want still expects a successful read: lines that match no name are skipped, not
  // reported. In the last row " # default" makes the whole first line unknown, so only 0x000A
  // remains.
  const Case cases[] = {
      {"empty file", "", {}},
      {"unknown, blank and lower-case lines only",
       "\n# comment\nTLS_FOO\ntls_ecdhe_rsa_with_aes_128_gcm_sha256\n   \n", {}},
      {"file order kept",
       "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\nTLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n",
       {0xC030, 0xC02F}},
      {"duplicates kept",
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\nTLS_RSA_WITH_AES_128_CBC_SHA\n"
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n",
       {0xC02F, 0x002F, 0xC02F}},
      {"CRLF, tabs and indentation trimmed, no final line feed",
       "  TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\r\n\tTLS_RSA_WITH_RC4_128_SHA \r\n"
       "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
       {0xC02B, 0x0005, 0xCCA9}},
      {"a name with trailing text is not a name",
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 # default\nTLS_RSA_WITH_3DES_EDE_CBC_SHA\n", {0x000A}},
  };
  for (const Case& c : cases) {
    auto lines = tlscipher::readConfigFile(Write(c.content));
    // Stops the test here, because the next line dereferences the result.
    ASSERT_TRUE(lines.ok()) << c.name;
    EXPECT_EQ(tlscipher::getCipherSuits(*lines), c.want) << c.name;
  }
}

TEST_F(CipherFile, EveryTableNameMapsToItsCodePoint) {
  const std::pair<const char*, std::uint16_t> table[] = {
      {"TLS_RSA_WITH_RC4_128_SHA", 0x0005},
      {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A},
      {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
      {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
      {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011},
      {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9},
  };
  std::string content;
  std::vector<std::uint16_t> want;
  // One pass builds the file and the expected list in the same order, and also checks the reverse
  // lookup from code to name. For the OpenSSL name only its presence is checked, not its spelling.
  for (auto [name, code] : table) {
    content += std::string(name) + "\n";
    want.push_back(code);
    EXPECT_EQ(tlscipher::SuiteName(code), name);
    EXPECT_TRUE(tlscipher::OpenSSLName(code).has_value()) << name;
  }
  auto lines = tlscipher::readConfigFile(Write(content));
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(tlscipher::getCipherSuits(*lines), want);
}

TEST_F(CipherFile, MissingFileIsAnErrorWithAStdoutLine) {
  std::string path = (dir_ / "absent.config").string();
  ::testing::internal::CaptureStdout();
  auto lines = tlscipher::readConfigFile(path);
  // Ends the capture before the assertions, so a fatal failure cannot leave stdout redirected.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(lines.ok());
  EXPECT_EQ(lines.error()->Error(), "open " + path + ": no such file or directory");
  EXPECT_EQ(out, "Error reading config file open " + path + ": no such file or directory\n");
}

TEST_F(CipherFile, DirectoryIsAReadError) {
  ::testing::internal::CaptureStdout();
  // The directory exists and on Linux can be opened for reading, so the failure comes from the
  // read; hence the message starts with "read" rather than "open".
  auto lines = tlscipher::readConfigFile(dir_.string());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(lines.ok());
  EXPECT_EQ(lines.error()->Error(), "read " + dir_.string() + ": is a directory");
  EXPECT_EQ(out, "Error reading config file read " + dir_.string() + ": is a directory\n");
}

TEST(CipherSelector, UnknownSelectorFailsLikeAMissingFile) {
  ::testing::internal::CaptureStdout();
  auto suites = tlscipher::GetCipherSuit("nobody");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(suites.ok());
  // Compares the path string only; the file need not exist on the test machine.
  EXPECT_EQ(tlscipher::ConfigPath("agent"), "/etc/opt/vorlin/hubward/cipher.config");
}

}  // namespace
