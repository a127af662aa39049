// A throwaway slapd for the discovery tests: its own config, schema, data, certificates and ports,
// started once per test binary. Its statistics log is read from a pipe, so a test can count the
// searches a discovery made.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace discovery_test {

class Directory {
 public:
  // Makes the certificates (a CA and "ldap.test" for the directory), the config and the data, and
  // starts slapd. Fails the calling test (check HasFatalFailure) when it cannot.
  void Start();
  ~Directory();

  const ScratchDir& dir() const { return dir_; }
  const KeyPair& ca() const { return ca_; }
  std::uint16_t ldap_port() const { return ldap_port_; }
  std::uint16_t ldaps_port() const { return ldaps_port_; }

  // The base DNs of the searches made since the previous call (or since start). Sends a marker
  // search and waits for it in the log, so every earlier search has been read.
  std::vector<std::string> SearchesSinceLastCall();

 private:
  void ReadLog(int fd);
  bool WaitForLine(const std::string& needle);  // false when the log ends first

  ScratchDir dir_;
  KeyPair ca_;
  std::uint16_t ldap_port_ = 0, ldaps_port_ = 0;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool log_ended_ = false;
  std::size_t seen_ = 0;  // lines already counted
  int markers_ = 0;
};

}  // namespace discovery_test
