#include "fake_directory.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <stdexcept>

#include "discovery/ber.hpp"
#include "discovery/ldap_proto.hpp"

namespace discovery_test {

FakeDirectory::FakeDirectory(const std::string& cert_file, const std::string& key_file, Script script)
    : script_(std::move(script)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("fake directory: cannot load its certificate");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("fake directory: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

FakeDirectory::~FakeDirectory() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : scripts_) t.join();
  for (SSL* ssl : ssls_) SSL_free(ssl);
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

void FakeDirectory::Accept() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // shut down
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    scripts_.emplace_back([this, fd] {
      // A script writing to a client that has gone gets EPIPE, not the signal.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      script_(*this, fd);
    });
  }
}

SSL* FakeDirectory::AcceptTls(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  {
    std::lock_guard lock(mu_);
    ssls_.push_back(ssl);
  }
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return ssl;
}

bool FakeDirectory::ReadMessage(SSL* ssl, std::string& message) {
  message.clear();
  char buf[4096];
  for (;;) {
    discovery::ber::Header h;
    std::string why;
    if (discovery::ber::ReadHeader(message, h, why) == discovery::ber::HeaderStatus::kOk &&
        message.size() >= h.header_size + h.length) {
      return true;
    }
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    message.append(buf, static_cast<std::size_t>(n));
  }
}

bool FakeDirectory::Write(SSL* ssl, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 20)));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void FakeDirectory::Silence(int fd) {
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 50);
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return;
    if ((p.revents & POLLIN) != 0) {
      char buf[512];
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) return;  // the client gave up
    }
  }
}

void FakeDirectory::Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd, SHUT_RDWR);
}

std::string LdapResultMessage(std::int64_t id, std::uint8_t op, std::int64_t code, const std::string& diagnostic) {
  discovery::ber::Writer w;
  w.Begin(discovery::ber::kSequence);
  w.Integer(id);
  w.Begin(op & ~discovery::ber::kConstructed);
  w.Integer(code, discovery::ber::kEnumerated);
  w.Octets("");
  w.Octets(diagnostic);
  w.End();
  w.End();
  return w.Take();
}

std::string EntryMessage(std::int64_t id, const std::string& dn, const std::string& attribute, const std::string& value) {
  discovery::ber::Writer w;
  w.Begin(discovery::ber::kSequence);
  w.Integer(id);
  w.Begin(discovery::ldap::kSearchResultEntry & ~discovery::ber::kConstructed);
  w.Octets(dn);
  w.Begin(discovery::ber::kSequence);
  w.Begin(discovery::ber::kSequence);
  w.Octets(attribute);
  w.Begin(discovery::ber::kSet);
  w.Octets(value);
  w.End();
  w.End();
  w.End();
  w.End();
  w.End();
  return w.Take();
}

std::int64_t RequestId(const std::string& message) {
  discovery::ber::Reader outer(message), msg;
  std::int64_t id = 0;
  if (outer.Enter(discovery::ber::kSequence, msg)) msg.Integer(discovery::ber::kInteger, id);
  return id;
}

}  // namespace discovery_test
