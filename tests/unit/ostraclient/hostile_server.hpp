// A server of the tests that misbehaves on purpose, over TLS (with a certificate of the test PKI, no
// client certificate asked for) or plain TCP, on a loopback port: each connection is handed to the
// test's function on a thread of its own, which reads the request's head and answers as it likes
// (redirects, endless bodies, silence, a trickle). Every head it read is kept.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "loopback_server.hpp"

namespace ostraclient_test {

class Peer {
 public:
  Peer(int fd, SSL* ssl, const std::atomic<bool>& stopping, std::function<void(const std::string&)> record)
      : fd_(fd), ssl_(ssl), stopping_(stopping), record_(std::move(record)) {}
  // The request line and headers, up to the blank line; empty if the client went away first.
  std::string ReadHead();
  // Reads `n` bytes of body (or until the client goes).
  std::string ReadBody(std::size_t n);
  // False once the client has gone.
  bool Write(std::string_view data);
  // Holds the connection open, saying nothing, until the client goes or the server stops.
  void Silence();
  bool stopping() const { return stopping_.load(); }

 private:
  bool WaitReadable(int ms);
  int fd_;
  SSL* ssl_;  // null: plain TCP
  std::string pending_;
  const std::atomic<bool>& stopping_;
  std::function<void(const std::string&)> record_;
};

class HostileServer {
 public:
  using Serve = std::function<void(Peer&)>;
  // TLS with the given certificate chain and key; both empty: plain TCP.
  HostileServer(const std::string& cert, const std::string& key, Serve serve);

  int port() const { return server_.port(); }
  // "https://localhost:PORT" + path (or "http://").
  std::string Url(const std::string& path) const;
  int connections() const { return server_.connections(); }
  std::vector<std::string> heads() const;

 private:
  void Handle(int fd);

  Serve serve_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  test_support::LoopbackServer server_;  // last: its handlers use the members above
};

// Parses "Name: value" out of a request head ("" when absent); the name is matched without case.
std::string HeaderOf(const std::string& head, const std::string& name);

}  // namespace ostraclient_test
