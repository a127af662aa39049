// A blocking TLS client for server tests: connects to 127.0.0.1, optionally presents a client
// certificate, offers the given ALPN protocols, and reads with a time limit.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

class TestTlsClient {
 public:
  struct Options {
    std::string cert, key;  // empty: no client certificate
    std::string alpn = "http/1.1";
    bool tls12_only = false;
  };
  TestTlsClient(unsigned short port, const Options& options);
  ~TestTlsClient();

  bool handshake_ok() const { return handshake_ok_; }
  std::string_view alpn() const;
  bool Write(std::string_view data);
  // Up to `max` bytes; "" on end of stream, error or after `timeout_ms`.
  std::string ReadSome(int timeout_ms = 5000, std::size_t max = 65536);
  // Everything until the server closes (or the time limit).
  std::string ReadToEnd(int timeout_ms = 5000);
  // True when the server closed the connection (end of stream or reset) within the time limit.
  bool ClosedByPeer(int timeout_ms);
  SSL* ssl() { return ssl_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshake_ok_ = false;
};
