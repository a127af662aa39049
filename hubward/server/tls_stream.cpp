/*
 * Runs OpenSSL directly on a non-blocking socket from coroutines. Each operation tries the OpenSSL
 * call first; if it cannot proceed, WaitFor turns the result into a direction or an error, Await
 * suspends until the socket is ready, and the call is repeated. Handshake follows the same cycle
 * with its own error texts and must succeed before reading or writing. Abort sets a flag that the
 * loops check before each attempt, so a stopped connection does not enter OpenSSL again from them.
 */
#include "server/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hubward::server {

namespace asio = boost::asio;

namespace {

std::string HandshakeReason(SSL* ssl, unsigned long err, int ssl_error, int saved_errno) {
  // An empty error queue means that the failure came from the socket: either errno explains it or
  // the peer closed the connection.
  if (err == 0) {
    if (ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0) return boost::system::error_code(saved_errno, boost::system::system_category()).message();
    return "EOF";
  }
  int reason = ERR_GET_REASON(err);
  if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) return "tls: client didn't provide a certificate";
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    // The queue only says that verification failed; the cause, such as an expired certificate, is
    // kept in the connection's verify result.
    return std::string("tls: failed to verify client certificate: x509: ") +
           X509_verify_cert_error_string(SSL_get_verify_result(ssl));
  }
  const char* text = ERR_reason_error_string(err);
  return std::string("tls: ") + (text ? text : "handshake failure");
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)) {
  // OpenSSL must get "would block" from the descriptor instead of blocking the thread, since the
  // want-read and want-write results drive every wait here.
  socket_.non_blocking(true);
  socket_.set_option(asio::ip::tcp::no_delay(true));
  // A failed allocation leaves ssl_ null, which Handshake reports; the read and write methods do
  // not test for it.
  ssl_ = SSL_new(ctx);
  if (ssl_ != nullptr) {
    SSL_set_fd(ssl_, socket_.native_handle());
    SSL_set_accept_state(ssl_);
  }
}

TlsStream::~TlsStream() {
  // SSL_set_fd does not give OpenSSL ownership of the descriptor, so the socket is closed
  // separately, after the SSL object is gone.
  if (ssl_ != nullptr) SSL_free(ssl_);
  boost::system::error_code ignored;
  socket_.close(ignored);
}

TlsStream::Wait TlsStream::WaitFor(int ret, boost::system::error_code& ec) {
  // Taken before any further call can change errno.
  int saved_errno = errno;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return Wait::kRead;
    case SSL_ERROR_WANT_WRITE:
      return Wait::kWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      ec = saved_errno != 0 ? boost::system::error_code(saved_errno, boost::system::system_category())
                            : boost::system::error_code(asio::error::eof);
      break;
    default:
      ec = asio::error::connection_aborted;
      break;
  }
  ERR_clear_error();
  return Wait::kFail;
}

asio::awaitable<boost::system::error_code> TlsStream::Await(Wait w) {
  boost::system::error_code ec;
  // Abort cancels only waits already pending, so one started afterwards must be refused here.
  if (aborted_) co_return asio::error::operation_aborted;
  auto what = w == Wait::kRead ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write;
  co_await socket_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  // The shutdown in Abort can make the socket ready, so a wait may end without an error on an
  // aborted stream.
  if (!ec && aborted_) ec = asio::error::operation_aborted;
  co_return ec;
}

asio::awaitable<bool> TlsStream::Handshake(std::string& reason) {
  if (ssl_ == nullptr) {
    reason = "tls: out of memory";
    co_return false;
  }
  for (;;) {
    if (aborted_) {
      reason = "i/o timeout";
      co_return false;
    }
    // SSL_get_error looks at the thread's error queue, and the coroutine may have resumed on a
    // thread with leftovers from another connection. Clearing errno as well lets a zero afterwards
    // mean end of stream.
    ERR_clear_error();
    errno = 0;
    int ret = SSL_do_handshake(ssl_);
    if (ret == 1) co_return true;
    int ssl_error = SSL_get_error(ssl_, ret);
    int saved_errno = errno;
    if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
      boost::system::error_code ec = co_await Await(ssl_error == SSL_ERROR_WANT_READ ? Wait::kRead : Wait::kWrite);
      if (ec) {
        reason = aborted_ ? "i/o timeout" : ec.message();
        co_return false;
      }
      continue;
    }
    reason = HandshakeReason(ssl_, ERR_peek_last_error(), ssl_error, saved_errno);
    ERR_clear_error();
    co_return false;
  }
}

asio::awaitable<std::size_t> TlsStream::ReadSome(void* data, std::size_t size, boost::system::error_code& ec) {
  ec.clear();
  for (;;) {
    if (aborted_) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int ret = SSL_read_ex(ssl_, data, size, &n);
    if (ret == 1) co_return n;
    // The direction comes from OpenSSL, not from the operation: a read may have to wait until the
    // socket is writable. The caller's buffer must stay valid across these waits.
    Wait w = WaitFor(ret, ec);
    if (w == Wait::kFail) co_return 0;
    ec = co_await Await(w);
    if (ec) co_return 0;
  }
}

asio::awaitable<std::string_view> TlsStream::ReadAvailable(boost::system::error_code& ec) {
  constexpr std::size_t kScratch = 16 * 1024;
  ec.clear();
  // Wait for bytes before asking OpenSSL: a read that finds nothing leaves OpenSSL's 16 KiB record
  // buffer allocated for as long as the connection stays quiet.
  if (!aborted_ && SSL_has_pending(ssl_) == 0) {
    SSL_free_buffers(ssl_);
    ec = co_await Await(Wait::kRead);
    if (ec) co_return std::string_view{};
  }
  for (;;) {
    if (aborted_) {
      ec = asio::error::operation_aborted;
      co_return std::string_view{};
    }
    // Looked up after every resumption: the coroutine may continue on another thread.
    thread_local char scratch[kScratch];
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int ret = SSL_read_ex(ssl_, scratch, kScratch, &n);
    // Other streams on this thread use the same scratch buffer, so the bytes must be used or
    // copied before another read runs here.
    if (ret == 1) co_return std::string_view(scratch, n);
    Wait w = WaitFor(ret, ec);
    if (w == Wait::kFail) co_return std::string_view{};
    ec = co_await Await(w);
    if (ec) co_return std::string_view{};
  }
}

asio::awaitable<boost::system::error_code> TlsStream::Write(std::string_view data) {
  while (!data.empty()) {
    if (aborted_) co_return asio::error::operation_aborted;
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int ret = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    if (ret == 1) {
      // Moves on only after success, so a retry passes the same bytes, as OpenSSL requires; a
      // second Write must not start while one is waiting. With full-size records, 40000 bytes go
      // out as 16384, 16384 and 7232.
      data.remove_prefix(n);
      continue;
    }
    boost::system::error_code ec;
    Wait w = WaitFor(ret, ec);
    if (w == Wait::kFail) co_return ec;
    ec = co_await Await(w);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

void TlsStream::SendCloseNotify() {
  // OpenSSL rejects a shutdown during the handshake, so nothing is sent before it has finished.
  if (aborted_ || ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  // Called once and its result ignored: the peer's own closure alert is not awaited.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void TlsStream::Abort() {
  if (aborted_) return;
  // Set before the wake-up, so that a resumed coroutine sees the flag and stops.
  aborted_ = true;
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

std::string_view TlsStream::alpn() const {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  // Leaves a null pointer and length 0 when no protocol was negotiated, which gives an empty view.
  // Otherwise the view points into the SSL object and must not outlive the stream.
  SSL_get0_alpn_selected(ssl_, &proto, &len);
  return {reinterpret_cast<const char*>(proto), len};
}

}  // namespace hubward::server
