/*
 * Lets a test script each connection of a loopback server by hand. Handle does the TLS accept if
 * needed, wraps the descriptor in a Peer and passes it to the test's function; heads the Peer
 * reads come back through a callback into a list under mu_. Bytes read past a head wait in
 * pending_, so ReadBody belongs after ReadHead. Reads wait in slices of 100 ms so that a stopping
 * server is noticed.
 */
#include "hostile_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

namespace ostraclient_test {

bool Peer::WaitReadable(int ms) {
  // OpenSSL may already hold bytes that poll can no longer see on the socket; without this check
  // the wait could time out with data at hand.
  if (ssl_ != nullptr && SSL_has_pending(ssl_) == 1) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

std::string Peer::ReadHead() {
  for (;;) {
    std::size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      record_(head);
      return head;
    }
    if (stopping()) return {};
    if (!WaitReadable(100)) continue;
    char buf[4096];
    int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (n <= 0) return {};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Peer::ReadBody(std::size_t n) {
  while (pending_.size() < n && !stopping()) {
    if (!WaitReadable(100)) continue;
    char buf[4096];
    int got = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (got <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(got));
  }
  // Shorter than `n` if the client left or the server is stopping. Surplus stays: with n = 5,
  // "helloGET" gives "hello" and keeps "GET".
  std::string body = pending_.substr(0, n);
  pending_.erase(0, body.size());
  return body;
}

bool Peer::Write(std::string_view data) {
  while (!data.empty()) {
    if (stopping()) return false;
    // MSG_NOSIGNAL turns a plain send to a closed connection into an error return instead of a
    // SIGPIPE. A short write loops on with the rest.
    int n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                            : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Peer::Silence() {
  while (!stopping()) {
    if (!WaitReadable(100)) continue;
    char buf[4096];
    int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    if (n <= 0) return;  // the client went away
  }
}

HostileServer::HostileServer(const std::string& cert, const std::string& key, Serve serve)
    : serve_(std::move(serve)), server_(cert, key, [this](int fd) { Handle(fd); }) {}

std::string HostileServer::Url(const std::string& path) const {
  return std::string(server_.tls() ? "https" : "http") + "://localhost:" + std::to_string(server_.port()) + path;
}

std::vector<std::string> HostileServer::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void HostileServer::Handle(int fd) {
  SSL* ssl = server_.tls() ? server_.AcceptTls(fd) : nullptr;
  if (server_.tls() && ssl == nullptr) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  Peer peer(fd, ssl, server_.stopping_flag(), [this](const std::string& head) {
    std::lock_guard lock(mu_);
    heads_.push_back(head);
  });
  serve_(peer);
  // Has to come before the socket's shutdown, after which the close_notify alert could not be
  // sent.
  if (ssl != nullptr) SSL_shutdown(ssl);
  // The client sees the end at once; the descriptor itself is closed when the server ends.
  ::shutdown(fd, SHUT_RDWR);
}

std::string HeaderOf(const std::string& head, const std::string& name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    std::size_t end = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, end - at - 2);
    std::size_t colon = line.find(':');
    // Comparing lengths first rules out mere prefixes: "Host: a" has its colon at 4, the size of
    // "Host", and its value starts at 6.
    if (colon != std::string::npos && colon == name.size() && ::strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
    at = end;
  }
  return {};
}

}  // namespace ostraclient_test
