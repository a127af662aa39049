// The front agent's HTTPS connections served in-process, one at a time, for fuzz targets: a real
// loopback TCP connection accepted by the test and handed to the server's own connection code (TLS
// handshake, ALPN, HTTP/1.1 or HTTP/2), with a blocking TLS client on the calling thread. A run
// returns only once the server has dropped the connection, so each input's work ends with it.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "rest/handler.hpp"
#include "rest/router.hpp"
#include "runtime/runtime.hpp"
#include "server/https_server.hpp"
#include "tls/context.hpp"

namespace testsupport {

// The client end of one connection. Reads give up after the deadline the caller passes, so a server
// that never answers costs seconds, not the run.
class TlsPeer {
 public:
  TlsPeer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  bool Write(std::string_view data);
  // Sends close_notify: the server reads the end of the stream and can still answer.
  void CloseWrite();
  // Appends what arrives to `out`; false on the end of the stream, an error or the deadline.
  bool ReadSome(std::string& out, std::chrono::steady_clock::time_point deadline);
  // Reads until the server closes (or the deadline).
  std::string ReadToEnd(std::chrono::milliseconds limit);

 private:
  int fd_;
  SSL* ssl_;
};

// The agent's own route table (paths, methods, redirects, 404 and 405) with every handler replaced by
// one that answers at once from the request, as a relay would before its RPC.
std::shared_ptr<const rest::Router> AgentRouterWithoutRelays(runtime::Runtime& rt);

class InProcessHttps {
 public:
  // Certificates come from the test PKI; requests go to AgentRouterWithoutRelays. The server's limits
  // are small enough that inputs of a few kilobytes reach every refusal: header size (431, or the
  // header list size over HTTP/2), 413, the shared body budget and the cap on handlers in flight.
  InProcessHttps();
  ~InProcessHttps();
  InProcessHttps(const InProcessHttps&) = delete;
  InProcessHttps& operator=(const InProcessHttps&) = delete;

  // One connection offering `alpn` (with a client certificate, resuming the previous TLS session);
  // runs `converse` once the handshake is done, closes, then waits until the server has let go
  // of its side. False when the handshake failed three times or the server chose another protocol.
  bool Converse(std::string_view alpn, const std::function<void(TlsPeer&)>& converse);

 private:
  enum class Outcome { kDone, kHandshakeFailed, kOtherProtocol };
  Outcome ConverseOnce(std::string_view alpn, const std::function<void(TlsPeer&)>& converse, std::string& failure);

  runtime::Runtime rt_{{.threads = 1}};
  std::shared_ptr<hubward::server::HttpsServer> server_;
  tls::SslCtxPtr server_ctx_;
  SSL_CTX* client_ctx_ = nullptr;
  SSL_SESSION* session_ = nullptr;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

}  // namespace testsupport
