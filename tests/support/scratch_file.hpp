// One file per process in the temporary directory, rewritten with each fuzz input for readers that
// take a path, and removed at exit.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace testsupport {

class ScratchFile {
 public:
  explicit ScratchFile(std::string_view stem)
      : path_((std::filesystem::temp_directory_path() / (std::string(stem) + "_" + std::to_string(::getpid())))
                  .string()) {}
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }
  void Write(std::string_view data) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }

 private:
  std::string path_;
};

}  // namespace testsupport
