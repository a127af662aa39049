// A directory of our own that misbehaves on purpose, for the directory client's hostile-peer tests:
// it listens on loopback, hands each accepted connection to a script on a thread of its own, and
// offers the scripts blocking helpers for TLS (server side, no client certificate) and LDAP messages.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <string>

#include "loopback_server.hpp"

namespace discovery_test {

class FakeDirectory {
 public:
  // Handles one accepted connection; returns when done with it (the descriptor is closed when the
  // fixture ends).
  using Script = std::function<void(FakeDirectory& dir, int fd)>;

  // The destructor stops accepting, cuts every connection short and joins the scripts.
  FakeDirectory(const std::string& cert_file, const std::string& key_file, Script script);

  std::uint16_t port() const { return server_.port(); }
  bool stopping() const { return server_.stopping(); }

  // Helpers for scripts. Each returns false once the peer or the fixture has ended the connection.
  SSL* AcceptTls(int fd) { return server_.AcceptTls(fd); }  // null when the handshake failed; freed by the fixture
  static bool ReadMessage(SSL* ssl, std::string& message);
  static bool Write(SSL* ssl, const std::string& bytes);
  // Holds the connection open without a word until the fixture stops.
  void Silence(int fd);
  // Ends the connection with a reset (SO_LINGER 0).
  static void Reset(int fd);

 private:
  Script script_;
  test_support::LoopbackServer server_;  // last: its handlers use the script
};

// Answers as a directory writes them.
std::string LdapResultMessage(std::int64_t id, std::uint8_t op, std::int64_t code, const std::string& diagnostic);
std::string EntryMessage(std::int64_t id, const std::string& dn, const std::string& attribute, const std::string& value);
// The id of a request read by ReadMessage (0 when it has none).
std::int64_t RequestId(const std::string& message);

}  // namespace discovery_test
