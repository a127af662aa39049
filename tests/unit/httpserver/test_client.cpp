/*
 * Opens a TCP connection to the loopback address and runs a TLS handshake over it, all inside the
 * constructor, then offers writes and time-limited reads on that session. If the connect fails,
 * the constructor returns early with no session and the handshake flag still false, so a test
 * looks at handshake_ok() before it writes or reads. The read methods ask OpenSSL for bytes it has
 * already decrypted before they poll the socket, because poll cannot see those.
 */
#include "test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "test_pki.hpp"

TestTlsClient::TestTlsClient(unsigned short port, const Options& options) {
  std::signal(SIGPIPE, SIG_IGN);  // a refused handshake leaves a closed socket behind
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx_, testpki::Get().ca_crt.c_str(), nullptr);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (options.tls12_only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  if (!options.cert.empty()) {
    SSL_CTX_use_certificate_chain_file(ctx_, options.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, options.key.c_str(), SSL_FILETYPE_PEM);
  }
  // ALPN wants each name behind one length byte, with no separators: "h2,http/1.1" becomes 2,
  // "h2", 8, "http/1.1". An empty list leaves the buffer empty.
  std::string wire;
  std::string_view list = options.alpn;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view p = list.substr(0, comma);
    wire.push_back(static_cast<char>(p.size()));
    wire.append(p);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  SSL_set_tlsext_host_name(ssl_, "localhost");
  // Set before SSL_connect, so a server that goes silent during the handshake holds the test for
  // about 5 seconds per read, not for ever.
  timeval tv{5, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  handshake_ok_ = SSL_connect(ssl_) == 1;
}

TestTlsClient::~TestTlsClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

std::string_view TestTlsClient::alpn() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return {reinterpret_cast<const char*>(p), n};
}

bool TestTlsClient::Write(std::string_view data) {
  return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

std::string TestTlsClient::ReadSome(int timeout_ms, std::size_t max) {
  if (SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return {};
  }
  std::string buf(max, '\0');
  int n = SSL_read(ssl_, buf.data(), static_cast<int>(max));
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string TestTlsClient::ReadToEnd(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string out;
  for (;;) {
    // The time left is worked out again for each chunk, so the limit covers the whole loop and a
    // server that keeps sending cannot stretch it.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    std::string chunk = ReadSome(left);
    if (chunk.empty()) break;
    out += chunk;
  }
  return out;
}

bool TestTlsClient::ClosedByPeer(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (SSL_pending(ssl_) == 0 && ::poll(&p, 1, left) <= 0) return false;
    char c;
    // Data the server sent before closing is read and dropped byte by byte, so a late response
    // does not hide the close behind it.
    int n = SSL_read(ssl_, &c, 1);
    if (n <= 0) return true;
  }
}
