/*
 * One thread accepts and each connection gets a thread of its own, while mu_ guards the lists of
 * descriptors, handler threads and TLS sessions they share. The constructor loads the certificate
 * if there is one, takes a loopback port and only then starts accepting. A handler that wants TLS
 * calls AcceptTls itself, so a slow handshake holds up its own thread and not the acceptor.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <stdexcept>

namespace test_support {

LoopbackServer::LoopbackServer(const std::string& cert_file, const std::string& key_file, Handler handler)
    : handler_(std::move(handler)) {
  if (!cert_file.empty()) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx_);
      throw std::runtime_error("loopback server: cannot load " + cert_file);
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind picks a free port, which getsockname then writes back here for
  // port_.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("loopback server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

LoopbackServer::~LoopbackServer() {
  // Set before the shutdown, so a connection accepted in between is closed by Accept instead of
  // getting a handler.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // mu_ must be released by now: a handler may still take it in AcceptTls, and holding it across
  // the joins would deadlock.
  for (std::thread& t : handlers_) t.join();
  for (SSL* ssl : ssls_) SSL_free(ssl);
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

void LoopbackServer::Accept() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // shut down
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    fds_.push_back(fd);
    handlers_.emplace_back([this, fd] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      handler_(fd);
    });
  }
}

SSL* LoopbackServer::AcceptTls(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  {
    std::lock_guard lock(mu_);
    // Recorded before the handshake, so a session whose handshake fails is freed with the others.
    ssls_.push_back(ssl);
  }
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return ssl;
}

}  // namespace test_support
