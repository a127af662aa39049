/*
 * Runs TLS connections as coroutines over a non-blocking socket, in the server or the client role.
 * OpenSSL does the protocol work; when a call cannot go on, its result is turned into a wait for
 * the socket to become readable or writable, and the same call is then made again. A constructor
 * prepares the session and leaves failures for the handshake to report, so the handshake must
 * succeed before data is read or written. An abort sets a flag that the loops test before each
 * OpenSSL call and around each wait. The client role also writes through its own BIO and records
 * why a certificate's name did not match.
 */
#include "tls/stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tls {

namespace asio = boost::asio;

namespace {

// A socket BIO that writes with MSG_NOSIGNAL. OpenSSL's own writes with write(), so a peer that has
// gone away raises SIGPIPE; a server blocks that on its own threads, but a client runs on whatever
// threads its caller has.
int FdOf(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

bool Retriable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// A result of 0 with the retry flag makes SSL_get_error answer SSL_ERROR_WANT_WRITE, so the stream
// waits and tries again. Without the flag it counts as a failed system call, and errno from send()
// gives the reason.
int NoSigpipeWrite(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(FdOf(b), data, len, MSG_NOSIGNAL);
  if (n < 0) {
    if (Retriable(errno)) BIO_set_retry_write(b);
    return 0;
  }
  *written = static_cast<size_t>(n);
  return 1;
}

// Returns 0 in three cases that the flags tell apart: the retry flag for "nothing yet", the EOF
// flag when the peer has closed its side, and neither for a real error, whose errno is left for
// the caller.
int NoSigpipeRead(BIO* b, char* data, size_t len, size_t* read) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::read(FdOf(b), data, len);
  if (n <= 0) {
    if (n < 0 && Retriable(errno)) {
      BIO_set_retry_read(b);
    } else if (n == 0) {
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    }
    return 0;
  }
  *read = static_cast<size_t>(n);
  return 1;
}

// Answers the few control requests this BIO supports; 0 means unsupported. Flush must report
// success although nothing is buffered here, since OpenSSL flushes its handshake messages and
// takes a failed flush for a failed write.
long NoSigpipeCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = FdOf(b);
      return FdOf(b);
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

const BIO_METHOD* NoSigpipeMethod() {
  // Built once, on first use, and shared by all client streams; the language makes this
  // initialisation thread-safe. A null from a failed allocation is kept too, so each later client
  // stream then fails its setup.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, NoSigpipeWrite);
      BIO_meth_set_read_ex(m, NoSigpipeRead);
      BIO_meth_set_ctrl(m, NoSigpipeCtrl);
    }
    return m;
  }();
  return method;
}

// The socket does not belong to the BIO: the stream closes it.
BIO* NewNoSigpipeBio(int fd) {
  const BIO_METHOD* m = NoSigpipeMethod();
  BIO* b = m != nullptr ? BIO_new(m) : nullptr;
  if (b == nullptr) return nullptr;
  // The descriptor itself is stored in the data pointer, not the address of one, so nothing has to
  // be allocated or freed; FdOf reverses the cast.
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return b;
}

// The peer certificate's names of one kind, joined as the peers list them.
std::string JoinedNames(X509* cert, int type) {
  std::string out;
  // Null when the certificate has no subject alternative names; the loop is then skipped, the free
  // accepts null, and the result is "".
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != type) continue;
    std::string name;
    if (type == GEN_DNS) {
      name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)), ASN1_STRING_length(n->d.dNSName));
    } else {
      const unsigned char* ip = ASN1_STRING_get0_data(n->d.iPAddress);
      int len = ASN1_STRING_length(n->d.iPAddress);
      if (len == 4) {
        name = asio::ip::address_v4({ip[0], ip[1], ip[2], ip[3]}).to_string();
      } else if (len == 16) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(ip, ip + 16, bytes.begin());
        name = asio::ip::address_v6(bytes).to_string();
      }
    }
    if (name.empty()) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool IsIpLiteral(std::string_view name) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

// Why a certificate does not carry `expected_name`, as the peers put it.
std::string NameMismatch(X509* cert, const std::string& expected_name) {
  bool ip = IsIpLiteral(expected_name);
  std::string valid = JoinedNames(cert, ip ? GEN_IPADD : GEN_DNS);
  if (ip && valid.empty()) {
    return "cannot validate certificate for " + expected_name + " because it doesn't contain any IP SANs";
  }
  if (valid.empty()) return "certificate is not valid for any names, but wanted to match " + expected_name;
  return "certificate is valid for " + valid + ", not " + expected_name;
}

// Why the server's certificate was refused, as the peers put it.
std::string VerifyFailure(long result) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate has expired or is not yet valid";
    default:
      return X509_verify_cert_error_string(result);
  }
}

}  // namespace

// The failed certificate is gone from the session by the time the handshake reports the failure,
// so the text of a name mismatch is made while the chain is being checked.
int Stream::VerifyCallback(int ok, X509_STORE_CTX* store) {
  // The callback only takes notes: it returns OpenSSL's verdict unchanged on each path, so it can
  // never turn a refused certificate into an accepted one.
  if (ok) return ok;
  int err = X509_STORE_CTX_get_error(store);
  if (err != X509_V_ERR_HOSTNAME_MISMATCH && err != X509_V_ERR_IP_ADDRESS_MISMATCH) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl != nullptr ? static_cast<Stream*>(SSL_get_app_data(ssl)) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (self != nullptr && cert != nullptr) self->name_mismatch_ = NameMismatch(cert, self->expected_name_);
  return ok;
}

// Server role. The socket must be non-blocking, or an OpenSSL call would hold the thread instead
// of asking for a wait. If SSL_new fails, ssl_ stays null and HandshakeDetail reports it.
Stream::Stream(asio::ip::tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)) {
  socket_.non_blocking(true);
  socket_.set_option(asio::ip::tcp::no_delay(true));
  ssl_ = SSL_new(ctx);
  if (ssl_ != nullptr) {
    SSL_set_fd(ssl_, socket_.native_handle());
    SSL_set_accept_state(ssl_);
  }
}

Stream::Stream(asio::ip::tcp::socket socket, SSL_CTX* ctx, std::string_view expected_name)
    : socket_(std::move(socket)), client_(true), expected_name_(expected_name) {
  socket_.non_blocking(true);
  socket_.set_option(asio::ip::tcp::no_delay(true));
  // The peers compare names without the root's trailing dot.
  if (expected_name_.size() > 1 && expected_name_.back() == '.') expected_name_.pop_back();
  // Without a name there would be nothing to compare the certificate with, so the handshake is
  // made to fail before a byte is sent.
  if (expected_name_.empty()) {
    setup_error_ = "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config";
    return;
  }
  ssl_ = SSL_new(ctx);
  BIO* bio = ssl_ != nullptr ? NewNoSigpipeBio(socket_.native_handle()) : nullptr;
  if (bio == nullptr) {
    setup_error_ = "tls: out of memory";
    return;
  }
  // Passing the same BIO for both directions hands over a single reference, which SSL_free later
  // releases.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_connect_state(ssl_);
  // VerifyCallback finds the stream through this pointer, so the object must stay at this address
  // while the handshake runs.
  SSL_set_app_data(ssl_, this);
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, VerifyCallback);
  bool ok;
  if (IsIpLiteral(expected_name_)) {
    // No SNI for an address; the certificate must carry it as an IP address.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), expected_name_.c_str()) == 1;
  } else {
    // Patterns such as "w*.example.com" do not match, and the subject's common name is never used
    // in place of an alternative name.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // Two separate settings: the first sends the name to the server (SNI), the second makes
    // verification require it in the certificate.
    ok = SSL_set_tlsext_host_name(ssl_, expected_name_.c_str()) == 1 && SSL_set1_host(ssl_, expected_name_.c_str()) == 1;
  }
  ERR_clear_error();
  if (!ok) setup_error_ = "tls: invalid server name \"" + expected_name_ + "\"";
}

Stream::~Stream() {
  // The session goes first, while the descriptor its BIO refers to is still open. Freeing it sends
  // no close_notify; that is left to SendCloseNotify.
  if (ssl_ != nullptr) SSL_free(ssl_);
  boost::system::error_code ignored;
  socket_.close(ignored);
}

std::string Stream::FailureReason(unsigned long err, int ssl_error, int saved_errno) const {
  // An empty error queue means the transport ended the handshake: a saved errno such as ECONNRESET
  // gives the system's message, and no errno gives "EOF".
  if (err == 0) {
    if (ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0) {
      return boost::system::error_code(saved_errno, boost::system::system_category()).message();
    }
    return "EOF";
  }
  int reason = ERR_GET_REASON(err);
  if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) return "tls: client didn't provide a certificate";
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    if (client_) {
      return "tls: failed to verify certificate: x509: " +
             (name_mismatch_.empty() ? VerifyFailure(SSL_get_verify_result(ssl_)) : name_mismatch_);
    }
    return std::string("tls: failed to verify client certificate: x509: ") +
           X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
  }
  const char* text = ERR_reason_error_string(err);
  return std::string("tls: ") + (text ? text : "handshake failure");
}

// Call this right after the failed OpenSSL call, on the same thread: it depends on that thread's
// errno and error queue. For kRead and kWrite `ec` is left alone; for kFail it is always set.
Stream::Wait Stream::WaitFor(int ret, boost::system::error_code& ec) {
  int saved_errno = errno;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return Wait::kRead;
    case SSL_ERROR_WANT_WRITE:
      return Wait::kWrite;
    case SSL_ERROR_ZERO_RETURN:
      // The peer ended the session properly with a close_notify.
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      // This test works because the callers set errno to 0 before each OpenSSL call; an old value
      // would turn a plain end of stream into an unrelated error.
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

asio::awaitable<boost::system::error_code> Stream::Await(Wait w) {
  boost::system::error_code ec;
  if (aborted_) co_return asio::error::operation_aborted;
  auto what = w == Wait::kRead ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write;
  co_await socket_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  // Abort shuts the socket down, which also makes it ready, so a wait may end without an error;
  // the second look at the flag still reports the abort.
  if (!ec && aborted_) ec = asio::error::operation_aborted;
  co_return ec;
}

asio::awaitable<Stream::HandshakeOutcome> Stream::HandshakeDetail() {
  HandshakeOutcome out;
  if (!setup_error_.empty() || ssl_ == nullptr) {
    out.setup_error = setup_error_.empty() ? "tls: out of memory" : setup_error_;
    co_return out;
  }
  for (;;) {
    if (aborted_) {
      out.wait_error = asio::error::operation_aborted;
      co_return out;
    }
    // SSL_get_error also consults the thread's error queue, so an entry left by other work on this
    // thread would make a mere "want read" look like a failure. It is cleared in each round
    // because a wait may resume on another thread.
    ERR_clear_error();
    errno = 0;
    int ret = SSL_do_handshake(ssl_);
    if (ret == 1) {
      out.ok = true;
      co_return out;
    }
    int ssl_error = SSL_get_error(ssl_, ret);
    int saved_errno = errno;
    if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
      out.wait_error = co_await Await(ssl_error == SSL_ERROR_WANT_READ ? Wait::kRead : Wait::kWrite);
      if (out.wait_error) co_return out;
      continue;
    }
    // Both ends of the queue are copied before it is cleared; Handshake builds its text from the
    // last one.
    out.first_error = ERR_peek_error();
    out.last_error = ERR_peek_last_error();
    out.ssl_error = ssl_error;
    out.saved_errno = saved_errno;
    ERR_clear_error();
    co_return out;
  }
}

// Sets `reason` only on failure. Setup errors come first, then failed waits, then OpenSSL's own
// errors; a wait that failed because of Abort reads "i/o timeout".
asio::awaitable<bool> Stream::Handshake(std::string& reason) {
  const HandshakeOutcome out = co_await HandshakeDetail();
  if (out.ok) co_return true;
  if (!out.setup_error.empty()) reason = out.setup_error;
  else if (out.wait_error) reason = aborted_ ? "i/o timeout" : out.wait_error.message();
  else reason = FailureReason(out.last_error, out.ssl_error, out.saved_errno);
  co_return false;
}

asio::awaitable<base::Error> Stream::Handshake(std::chrono::steady_clock::duration timeout) {
  // The timer's handler may already be queued when the handshake ends, and may then run after the
  // stream is gone: it looks at this shared state before it touches the stream.
  struct Watch {
    bool done = false;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>();
  // On the caller's executor (its strand), so that the handler never runs beside the handshake.
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  timer.async_wait([this, watch](const boost::system::error_code& ec) {
    if (ec || watch->done) return;
    watch->fired = true;
    Abort();
  });
  // Disarms the timer however the coroutine ends, by return, exception or destruction. Being
  // declared last, it is destroyed first, while the timer and the shared state it refers to still
  // exist.
  struct Disarm {
    Watch& watch;
    asio::steady_timer& timer;
    ~Disarm() {
      watch.done = true;
      timer.cancel();
    }
  } disarm{*watch, timer};

  std::string reason;
  bool ok = co_await Handshake(reason);
  // Tested before `ok`: once the timer has fired, the socket is shut down, so even a handshake
  // that just succeeded is of no use.
  if (watch->fired) co_return base::NewError("tls: handshake timed out");
  if (!ok) co_return base::NewError(reason);
  co_return nullptr;
}

// Returns as soon as some bytes are there, not when `size` is reached. A return of 0 comes with
// `ec` set: eof after a close_notify, operation_aborted after Abort.
asio::awaitable<std::size_t> Stream::ReadSome(void* data, std::size_t size, boost::system::error_code& ec) {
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
    // socket is writable, and a write until it is readable.
    Wait w = WaitFor(ret, ec);
    if (w == Wait::kFail) co_return 0;
    ec = co_await Await(w);
    if (ec) co_return 0;
  }
}

// The view points into a buffer shared by all streams on the thread. Use or copy the bytes before
// suspending or calling this again, or another read may overwrite them.
asio::awaitable<std::string_view> Stream::ReadAvailable(boost::system::error_code& ec) {
  constexpr std::size_t kScratch = 16 * 1024;
  ec.clear();
  // Wait for bytes before asking OpenSSL: a read that finds nothing leaves OpenSSL's 16 KiB record
  // buffer allocated for as long as the connection stays quiet.
  if (!aborted_ && SSL_has_pending(ssl_) == 0) {
    // Reached only when OpenSSL holds no bytes. With some already taken from the socket, waiting
    // for the socket could last for ever, as they would not make it readable again.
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
    if (ret == 1) co_return std::string_view(scratch, n);
    Wait w = WaitFor(ret, ec);
    if (w == Wait::kFail) co_return std::string_view{};
    ec = co_await Await(w);
    if (ec) co_return std::string_view{};
  }
}

// The caller must keep the bytes behind `data` alive until this finishes. After an error, an
// unknown part of them may already have been sent.
asio::awaitable<boost::system::error_code> Stream::Write(std::string_view data) {
  while (!data.empty()) {
    if (aborted_) co_return asio::error::operation_aborted;
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int ret = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    if (ret == 1) {
      // With partial writes enabled, one call may take a single record of at most 16384 bytes:
      // 40000 bytes then go as 16384, 16384 and 7232.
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

void Stream::SendCloseNotify() {
  // OpenSSL treats a shutdown during the handshake as an error, so nothing is sent before it is
  // finished.
  if (aborted_ || ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  // Tried once, without waiting for room in the socket or for the peer's own close_notify; the
  // result is ignored.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void Stream::Abort() {
  if (aborted_) return;
  // Set before the waits are cancelled, so a coroutine that resumes finds it and stops. The
  // descriptor stays open until the destructor, so its number cannot be reused under a running
  // operation.
  aborted_ = true;
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

// Empty when no protocol was agreed. The view points into memory of the session, so it must not
// outlive the stream.
std::string_view Stream::alpn() const {
  if (ssl_ == nullptr) return {};
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &len);
  return {reinterpret_cast<const char*>(proto), len};
}

}  // namespace tls
