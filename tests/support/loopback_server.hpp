// A loopback listener for the tests' misbehaving peers: TLS with a certificate of the test PKI (no
// client certificate asked for) or plain TCP. Each accepted connection goes to the peer's handler on a
// thread of its own, with SIGPIPE blocked so that writing to a client that has gone gives EPIPE.
// A connection stays open after its handler returns, until the server ends: the destructor stops
// accepting, cuts every connection short, joins the handlers and only then closes the descriptors.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;
  // TLS with the given certificate chain and key; both empty: plain TCP (AcceptTls is then not for use).
  LoopbackServer(const std::string& cert_file, const std::string& key_file, Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool tls() const { return ctx_ != nullptr; }
  int connections() const { return connections_.load(); }
  bool stopping() const { return stopping_.load(); }
  const std::atomic<bool>& stopping_flag() const { return stopping_; }

  // The server side of the handshake on an accepted connection: null when it failed. The server frees
  // the session when it ends.
  SSL* AcceptTls(int fd);

 private:
  void Accept();

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<SSL*> ssls_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace test_support
