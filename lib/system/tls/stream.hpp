// A TLS connection driven directly over a non-blocking socket, in either role: OpenSSL reads and
// writes the descriptor itself and the coroutines wait for readiness. This keeps an idle connection
// small (no staging buffers; OpenSSL releases its record buffers) and lets one read and one write be
// pending at once, as HTTP/2 needs. Every call must come from one strand (or one thread).
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace tls {

class Stream {
 public:
  // The server role (the peer speaks first). Takes ownership of the socket; `ctx` must outlive the
  // stream.
  Stream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);

  // The client role over a connected socket: sends `expected_name` as SNI unless it is an IP
  // literal, and accepts only a server certificate valid for that name (DNS names against the DNS
  // names of the certificate, IP literals against its IP addresses; the subject's common name is
  // never used). The name need not be the host that was dialled. `ctx` should come from
  // NewClientContext and must outlive the stream. Writes never raise SIGPIPE.
  Stream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx, std::string_view expected_name);

  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The handshake of the stream's role, without a deadline of its own (the caller aborts the stream
  // to end it: the reason is then "i/o timeout"). On failure `reason` says why, in the peers' words
  // ("tls: client didn't provide a certificate", "tls: failed to verify certificate: x509: ...").
  boost::asio::awaitable<bool> Handshake(std::string& reason);

  // How a handshake went, in OpenSSL's terms, for a caller that words its failures itself.
  struct HandshakeOutcome {
    bool ok = false;
    std::string setup_error;                // the stream could not start; no handshake was tried
    boost::system::error_code wait_error;   // waiting for the socket failed (operation_aborted: aborted)
    unsigned long first_error = 0;          // OpenSSL's error queue at the failure: the cause ...
    unsigned long last_error = 0;           // ... and the last consequence (0: the queue was empty)
    int ssl_error = 0;                      // SSL_get_error's kind
    int saved_errno = 0;                    // errno right after the failed step
  };
  // The handshake of the stream's role, with the outcome as it is; the verify result stays readable
  // through ssl(). Cancelling the awaiting coroutine ends the wait for the peer.
  boost::asio::awaitable<HandshakeOutcome> HandshakeDetail();

  // The handshake, failed with "tls: handshake timed out" (and the stream aborted) when it has not
  // finished within `timeout`; other failures as above. Null on success. Cancelling the awaiting
  // coroutine, or destroying it, leaves nothing behind that touches the stream.
  boost::asio::awaitable<base::Error> Handshake(std::chrono::steady_clock::duration timeout);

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

  // The protocol ALPN chose; empty when none.
  std::string_view alpn() const;
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  SSL* ssl() { return ssl_; }

 private:
  enum class Wait { kNone, kRead, kWrite, kFail };
  Wait WaitFor(int ret, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> Await(Wait w);
  std::string FailureReason(unsigned long err, int ssl_error, int saved_errno) const;
  static int VerifyCallback(int ok, X509_STORE_CTX* store);

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  bool client_ = false;
  bool aborted_ = false;
  std::string expected_name_;
  std::string setup_error_;    // why the stream cannot start; the handshake reports it
  std::string name_mismatch_;  // why the server's certificate does not carry the expected name
};

}  // namespace tls
