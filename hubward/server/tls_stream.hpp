// A TLS server connection driven directly over a non-blocking socket: OpenSSL reads and writes the
// descriptor itself and the coroutines wait for readiness. This keeps an idle connection small (no
// staging buffers; OpenSSL releases its record buffers) and lets one read and one write be pending
// at once, as HTTP/2 needs. Every call must come from the connection's strand.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <boost/system/error_code.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

namespace hubward::server {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

class TlsStream {
 public:
  // Takes ownership of the socket; `ctx` must outlive the stream.
  TlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The server side of the handshake. On failure `reason` says why, in the peers' words.
  boost::asio::awaitable<bool> Handshake(std::string& reason);

  // Reads at least one byte; 0 with `ec` set at the end of the stream or on an error.
  boost::asio::awaitable<std::size_t> ReadSome(void* data, std::size_t size, boost::system::error_code& ec);

  // Reads whatever is available (at least one byte) into a buffer of the calling thread; the view
  // stays valid until the caller next suspends. Empty with `ec` set at the end or on an error.
  boost::asio::awaitable<std::string_view> ReadAvailable(boost::system::error_code& ec);

  // Writes everything.
  boost::asio::awaitable<boost::system::error_code> Write(std::string_view data);

  // Sends the TLS closure alert if that is possible without waiting.
  void SendCloseNotify();

  // Ends the connection at once: pending and later operations fail. The descriptor itself stays
  // open until destruction, so OpenSSL can never touch a reused descriptor number.
  void Abort();
  bool aborted() const { return aborted_; }

  std::string_view alpn() const;
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  SSL* ssl() { return ssl_; }

 private:
  enum class Wait { kNone, kRead, kWrite, kFail };
  Wait WaitFor(int ret, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> Await(Wait w);

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  bool aborted_ = false;
};

}  // namespace hubward::server
