#include "inproc_https.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/file.hpp"
#include "rest/router.hpp"
#include "routes.hpp"
#include "server/connection.hpp"
#include "state.hpp"
#include "test_pki.hpp"
#include "tls/certs.hpp"

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;

bool TlsPeer::Write(std::string_view data) {
  if (data.empty()) return true;
  return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

void TlsPeer::CloseWrite() { SSL_shutdown(ssl_); }

bool TlsPeer::ReadSome(std::string& out, std::chrono::steady_clock::time_point deadline) {
  if (SSL_pending(ssl_) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  }
  char buf[16384];
  int n = SSL_read(ssl_, buf, sizeof buf);
  if (n <= 0) {
    // A record split across segments: the read wants more bytes, which is not the end.
    return SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
  }
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string TlsPeer::ReadToEnd(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  while (ReadSome(out, deadline)) {
  }
  return out;
}

std::shared_ptr<const rest::Router> AgentRouterWithoutRelays(runtime::Runtime& rt) {
  hubward::AgentState state(rt);
  rest::Routes routes = hubward::routesInit(state);
  for (rest::Route& route : routes) {
    route.HandlerFunc = rest::Adapt([](const rest::Request& req, rest::Response& res) -> asio::awaitable<void> {
      std::size_t values = rest::ParseQuery(req.raw_query).size();
      res.body = req.method + " " + req.path + " " + req.proto + " " + std::to_string(values) + " " +
                 std::to_string(req.body.size()) + " " + rest::FormValue(req, "id");
      co_return;
    });
  }
  return rest::NewRouter(std::move(routes));
}

InProcessHttps::InProcessHttps() {
  std::signal(SIGPIPE, SIG_IGN);  // the server may close while the client still writes
  const auto& pki = testpki::Get();
  auto ca = base::ReadFile(pki.ca_crt);
  if (!ca.ok()) throw std::runtime_error("cannot read the test CA");
  hubward::server::TlsSettings tls;
  tls.client_cas = tls::ParseCertificates(*ca);
  auto ctx = tls::NewServerContext(tls, pki.server_crt, pki.server_key, {"h2", "http/1.1"});
  if (!ctx.ok()) throw std::runtime_error("server context: " + ctx.error()->Error());
  server_ctx_ = std::move(*ctx);
  hubward::server::ServerOptions options;
  options.max_header_bytes = 2048;
  options.max_body_bytes = 4096;
  options.body_budget_bytes = 3000;
  options.max_in_flight = 2;
  auto router = AgentRouterWithoutRelays(rt_);
  server_ = std::make_shared<hubward::server::HttpsServer>(rt_, options, rest::HandlerOf(router),
                                                           rest::PromptAnswerOf(router));

  client_ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(client_ctx_, pki.ca_crt.c_str(), nullptr);
  SSL_CTX_set_verify(client_ctx_, SSL_VERIFY_PEER, nullptr);
  // TLS 1.2 resumption skips the key exchange altogether, so a connection costs little more than
  // the bytes it carries.
  SSL_CTX_set_max_proto_version(client_ctx_, TLS1_2_VERSION);
  SSL_CTX_use_certificate_chain_file(client_ctx_, pki.client_crt.c_str());
  SSL_CTX_use_PrivateKey_file(client_ctx_, pki.client_key.c_str(), SSL_FILETYPE_PEM);

  acceptor_ = std::make_unique<tcp::acceptor>(rt_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

InProcessHttps::~InProcessHttps() {
  acceptor_.reset();
  if (session_) SSL_SESSION_free(session_);
  SSL_CTX_free(client_ctx_);
  server_->Shutdown();
}

bool InProcessHttps::Converse(std::string_view alpn, const std::function<void(TlsPeer&)>& converse) {
  // A handshake has failed once in a half-hour run on a saturated machine, not again with the same
  // input: a few tries keep such a stall from being reported as a finding.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string failure;
    Outcome outcome = ConverseOnce(alpn, converse, failure);
    if (outcome != Outcome::kHandshakeFailed) return outcome == Outcome::kDone;
    std::fprintf(stderr, "in-process HTTPS: client handshake failed (%s); trying again\n", failure.c_str());
  }
  return false;
}

InProcessHttps::Outcome InProcessHttps::ConverseOnce(std::string_view alpn,
                                                     const std::function<void(TlsPeer&)>& converse,
                                                     std::string& failure) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(acceptor_->local_endpoint().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot connect to the in-process listener");
  }
  // Without it each small write after the first waits for a delayed ACK (40 ms on loopback).
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Bounds a write to a server that stopped reading, and the handshake.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  tcp::socket accepted(rt_.executor());
  acceptor_->accept(accepted);
  auto gone = std::make_shared<std::promise<void>>();
  std::future<void> gone_future = gone->get_future();
  {
    std::shared_ptr<hubward::server::Connection> conn(
        new hubward::server::Connection(*server_, std::move(accepted), server_ctx_.get()),
        [gone](hubward::server::Connection* c) {
          delete c;
          gone->set_value();
        });
    conn->Start();
  }

  SSL* ssl = SSL_new(client_ctx_);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  std::string wire;
  wire.push_back(static_cast<char>(alpn.size()));
  wire.append(alpn);
  SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  if (session_) SSL_set_session(ssl, session_);
  Outcome outcome = Outcome::kDone;
  if (int rc = SSL_connect(ssl); rc != 1) {
    outcome = Outcome::kHandshakeFailed;
    const int err = errno;
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    failure = "SSL error " + std::to_string(SSL_get_error(ssl, rc)) + ", " + text + ", errno " + std::to_string(err);
    ERR_clear_error();
  } else {
    if (!SSL_session_reused(ssl)) {
      if (session_) SSL_SESSION_free(session_);
      session_ = SSL_get1_session(ssl);
    }
    const unsigned char* chosen = nullptr;
    unsigned int chosen_len = 0;
    SSL_get0_alpn_selected(ssl, &chosen, &chosen_len);
    if (std::string_view(reinterpret_cast<const char*>(chosen), chosen_len) != alpn) outcome = Outcome::kOtherProtocol;
  }
  if (outcome == Outcome::kDone) {
    TlsPeer peer(fd, ssl);
    converse(peer);
  }
  SSL_free(ssl);
  ::close(fd);
  gone_future.wait();
  // The connection's last owner lets go of more than the connection (the handler that dropped it,
  // the deleter's state) after the deleter ran: a turn of the loop behind it sees those freed too, so
  // the per-input allocation counts that gate the leak check balance.
  asio::post(rt_.executor(), asio::use_future([] {})).wait();
  return outcome;
}

}  // namespace testsupport
