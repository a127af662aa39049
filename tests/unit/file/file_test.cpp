/*
 * Exercises atomic file replacement against a real temporary directory that is removed when each
 * test ends. Replacing must swap the directory entry itself, so a symlink gives way to a regular
 * file and whatever it pointed at stays as it was. A second thread reads during repeated
 * replacements to show that no partial content is visible. ReplaceFile returns a value that tests
 * false on success.
 */
#include "base/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/file_test.XXXXXX";
    // mkdtemp fills in the X's in place and returns the same buffer, so the name is copied before
    // tmpl goes out of scope.
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

TEST(ReplaceFile, ALinkAtThePathIsReplacedAndItsTargetLeftAlone) {
  TempDir dir;
  const std::string target = dir.path + "/target", path = dir.path + "/copy", dangling = dir.path + "/dangling";
  ASSERT_FALSE(base::ReplaceFile(target, "precious", 0644));
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_EQ(::symlink((dir.path + "/nowhere").c_str(), dangling.c_str()), 0);

  ASSERT_FALSE(base::ReplaceFile(path, "{\"a\":1}", 0600));
  ASSERT_FALSE(base::ReplaceFile(dangling, "x", 0600));

  EXPECT_EQ(*base::ReadFile(target), "precious");
  EXPECT_NE(::access((dir.path + "/nowhere").c_str(), F_OK), 0);
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*base::ReadFile(path), "{\"a\":1}");
}

TEST(ReplaceFile, AReaderSeesOnlyWholeContentsAndNoTemporaryIsLeft) {
  TempDir dir;
  const std::string path = dir.path + "/health.json";
  // The lengths differ as well as the letters, so a truncated or mixed read equals neither string.
  const std::string a(100'000, 'a'), b(50'000, 'b');
  ASSERT_FALSE(base::ReplaceFile(path, a, 0644));
  std::atomic<bool> done{false};
  int torn = 0;
  std::thread reader([&] {
    while (!done) {
      auto got = base::ReadFile(path);
      if (!got || (*got != a && *got != b)) ++torn;
    }
  });
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(base::ReplaceFile(path, i % 2 ? a : b, 0644));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(base::ReplaceFile(dir.path + "/missing/x", "x", 0600));  // a failure, not a crash
  // The -A flag counts dot files too, so a hidden temporary would raise the count above the one
  // health.json.
  EXPECT_EQ(std::system(("test $(ls -A " + dir.path + " | wc -l) -eq 1").c_str()), 0);
}

}  // namespace
