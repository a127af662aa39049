// Small fixtures for the discovery tests: a scratch directory and certificates made with the openssl
// command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/process.hpp"

namespace discovery_test {

// Runs a program to its end through the test binary's runtime.
runtime::ProcessResult RunToEnd(const runtime::ProcessSpec& job);

// A fresh directory removed with everything in it at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Writes `content` to the file `name` (created with its parent folders) and returns its path.
  std::string Write(const std::string& name, const std::string& content, bool executable = false) const;

 private:
  std::filesystem::path path_;
};

// A loopback TCP port held by a bound socket that does not listen: connecting to it is refused for as
// long as the object lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Runs the openssl command; fails the calling test when it does not succeed.
void OpenSsl(const std::vector<std::string>& args);

struct KeyPair {
  std::string cert, key;  // PEM file paths
};

// A self-signed CA named `name`, written as <dir>/<name>.pem and .key.
KeyPair MakeCa(const ScratchDir& dir, const std::string& name);

// A certificate issued by `ca` whose subject is `subject` ("/CN=ldap.test") and whose alternative
// names are `dns_names`, written as <dir>/<file>.pem and .key.
KeyPair MakeLeaf(const ScratchDir& dir, const KeyPair& ca, const std::string& file, const std::string& subject,
                 const std::vector<std::string>& dns_names);

}  // namespace discovery_test
