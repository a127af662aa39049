/*
 * Dials the directory and carries LDAP exchanges over the socket as coroutines, one at a time. A
 * request is encoded and written through the current Transport; whole answers are cut from the
 * bytes gathered in in_, decoded and matched by message id. Bounded races each exchange against
 * Watch, which aborts the transport when time runs out or the program stops. Open has to run first
 * and once, since it swaps the plain transport for the TLS one; Bind and Search follow, and Unbind
 * comes last. Once broken_ is set, no further exchange is started on the session.
 */
#include "discovery/ldap_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/peer_text.hpp"
#include "clog/clog.hpp"
#include "discovery/ber.hpp"
#include "discovery/ldap_proto.hpp"
#include "net/dial.hpp"
#include "runtime/time.hpp"
#include "tls/stream.hpp"

namespace discovery::ldap {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

// The connection under the LDAP messages: plain until StartTLS, TLS after it (or from the start).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual awaitable<std::size_t> ReadSome(void* data, std::size_t size, boost::system::error_code& ec) = 0;
  virtual awaitable<boost::system::error_code> Write(std::string_view data) = 0;
  // Ends the connection at once: pending and later operations fail.
  virtual void Abort() = 0;
  // Says goodbye where the protocol has a way to, without waiting.
  virtual void Close() {}
};

namespace {

// The answers one search may bring: its entry (a base-object search has at most one), references
// and the final result. More is a directory out of step with the request.
constexpr int kMaxSearchAnswers = 16;
// Kept short because LdapConn's destructor blocks its thread on the unbind.
constexpr std::chrono::milliseconds kUnbindBound{2000};

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(tcp::socket socket) : socket_(std::move(socket)) {}

  awaitable<std::size_t> ReadSome(void* data, std::size_t size, boost::system::error_code& ec) override {
    // The cancel in Abort reaches only operations already pending, so a read started later has to
    // be refused here.
    if (aborted_) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    auto [e, n] = co_await socket_.async_read_some(asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
    // A read that succeeded while Abort ran is still reported as aborted, so Receive drops its
    // bytes; a real error is passed on unchanged.
    ec = aborted_ && !e ? boost::system::error_code(asio::error::operation_aborted) : e;
    co_return n;
  }

  // Asio sends with MSG_NOSIGNAL: a peer that has gone away is an error, not SIGPIPE.
  awaitable<boost::system::error_code> Write(std::string_view data) override {
    if (aborted_) co_return asio::error::operation_aborted;
    auto [e, n] = co_await asio::async_write(socket_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return e;
  }

  // Stops the traffic but leaves the descriptor open until the socket is destroyed. A second call
  // does nothing, so Watch and Broken may both abort the same transport.
  void Abort() override {
    if (aborted_) return;
    aborted_ = true;
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

  // Leaves a moved-from socket behind, so the transport must be replaced right after the call, as
  // Open does.
  tcp::socket Release() { return std::move(socket_); }

 private:
  tcp::socket socket_;
  bool aborted_ = false;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(tcp::socket socket, SSL_CTX* ctx, std::string_view expected_name)
      : stream_(std::move(socket), ctx, expected_name) {}

  tls::Stream& stream() { return stream_; }

  // Hands on the stream's own awaitable without a coroutine of its own; `data` and `ec` must stay
  // alive until it completes.
  awaitable<std::size_t> ReadSome(void* data, std::size_t size, boost::system::error_code& ec) override {
    return stream_.ReadSome(data, size, ec);
  }
  awaitable<boost::system::error_code> Write(std::string_view data) override { return stream_.Write(data); }
  void Abort() override { stream_.Abort(); }
  void Close() override { stream_.SendCloseNotify(); }

 private:
  tls::Stream stream_;
};

// Whole seconds are shown as seconds, the rest in milliseconds: 60000 gives "60s", 1500 gives
// "1500ms".
std::string BoundText(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + "s";
  return std::to_string(bound.count()) + "ms";
}

// Turns the dial's result into a plain error plus `out`, the shape that Dial races against the
// sleeper. The host is taken by value so that the coroutine frame owns it.
awaitable<base::Error> DialStep(std::string host, std::uint16_t port, std::chrono::milliseconds timeout,
                                std::optional<tcp::socket>& out) {
  auto socket = co_await net::Dial(std::move(host), port, timeout);
  if (!socket.ok()) co_return socket.error();
  out.emplace(std::move(*socket));
  co_return nullptr;
}

}  // namespace

awaitable<base::Error> Dial(std::string host, std::uint16_t port, SessionOptions options,
                            std::optional<tcp::socket>& out) {
  using namespace asio::experimental::awaitable_operators;
  // Built before the host is moved into DialStep, because the messages below still need it.
  std::string peer = host + ":" + std::to_string(port);
  // The first side to return wins and the other is cancelled. A returned error counts as a finish
  // too, so a refused connection is reported at once and does not wait for the sleeper. Both sides
  // have ended before this resumes, so nothing writes to `out` afterwards.
  auto r = co_await (DialStep(std::move(host), port, options.timeout, out) || options.sleeper->AsyncSleep(options.timeout));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  // The dial may have filled `out` just as the sleeper won; a failure must not hand back a socket.
  out.reset();
  if (!std::get<1>(r)) co_return base::NewError("dial tcp " + peer + ": stopped");
  clog::Errorf("Directory %s did not accept a connection within %s", peer, BoundText(options.timeout));
  co_return base::NewError("dial tcp " + peer + ": i/o timeout");
}

// Starts on a plain transport even for LDAPS. Until Open has swapped it, messages would leave
// unencrypted, so Bind and Search must wait for Open.
Session::Session(tcp::socket socket, std::shared_ptr<SSL_CTX> ctx, std::string expected_name, SessionOptions options)
    : ctx_(std::move(ctx)),
      expected_name_(std::move(expected_name)),
      options_(std::move(options)),
      transport_(std::make_unique<PlainTransport>(std::move(socket))) {}

// The transport goes first, while the ctx_ it was built with is still held; then the stored
// password is overwritten.
Session::~Session() {
  transport_.reset();
  OPENSSL_cleanse(password_.data(), password_.size());
}

std::string Session::PeerText(std::string_view text) const { return base::PeerText(text, {password_}); }

// Aborts the transport as well as setting the flag, so an operation still pending fails too. After
// a timeout the aborted read or write ends up here as a side effect, and timed_out_ keeps that
// from being logged as a second failure.
base::Error Session::Broken(std::string text) {
  broken_ = true;
  if (transport_) transport_->Abort();
  if (!timed_out_) clog::Errorf("Directory %s: %s", options_.peer, text);
  return base::NewError(std::move(text));
}

// Builds text such as "ldap: bind: Invalid credentials (49)". It leaves broken_ alone: a refusal
// is a complete answer, so after "No such object" the caller can search one container up on the
// same connection.
base::Error Session::ResultError(std::string_view what, std::int64_t code, std::string_view diagnostic) const {
  std::string text = "ldap: " + std::string(what) + ": " + std::string(ResultName(code)) + " (" + std::to_string(code) + ")";
  if (!diagnostic.empty()) text += ": " + PeerText(diagnostic);
  return base::NewError(std::move(text));
}

// The clock side of Bounded. True means the bound ran out, false that the sleep was cut short by a
// stop; when the exchange ended first, the value is not used.
awaitable<bool> Session::Watch(std::chrono::milliseconds bound) {
  bool slept = co_await options_.sleeper->AsyncSleep(bound);
  auto state = co_await asio::this_coro::cancellation_state;
  // Without this check, the cancellation that follows every finished exchange would abort a
  // healthy connection.
  if (state.cancelled() != asio::cancellation_type::none) co_return false;  // the exchange ended first
  // Set before the abort, so that the failure the abort causes in the pending step is not logged
  // by Broken. It is set on a stop as well.
  timed_out_ = true;
  if (transport_) transport_->Abort();
  co_return slept;
}

// Runs one step under a time limit. If the step finishes first, its own error or success is
// returned; if Watch does, the session is broken for good, since a late answer could otherwise be
// taken for the next request's.
awaitable<base::Error> Session::Bounded(Step op, std::string what, std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  // An awaitable does not run until it is awaited, so the step passed in is dropped here without
  // sending a byte.
  if (broken_) co_return base::NewError("ldap: " + what + ": the connection is closed");
  auto r = co_await (std::move(op) || Watch(bound));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  broken_ = true;
  if (!std::get<1>(r)) co_return base::NewError("ldap: " + what + ": stopped");
  clog::Errorf("Directory %s gave no answer to the %s within %s; connection closed", options_.peer, what,
              BoundText(bound));
  co_return base::NewError("ldap: " + what + ": no answer from " + options_.peer + " within " + BoundText(bound));
}

// The message is held by reference across the write, so it must outlive the co_await; a temporary
// in the same expression does.
awaitable<base::Error> Session::Send(const std::string& message, std::string_view what) {
  boost::system::error_code ec = co_await transport_->Write(message);
  if (ec) co_return Broken("ldap: " + std::string(what) + ": " + ec.message());
  co_return nullptr;
}

// Loops until in_ holds one whole message. The header is parsed again after each read, because it
// may itself arrive in pieces; an incomplete one just leads to another read.
awaitable<base::Error> Session::Receive(std::string& message, std::string_view what) {
  std::array<char, 16384> chunk;
  for (;;) {
    ber::Header h;
    std::string why;
    ber::HeaderStatus st = ber::ReadHeader(in_, h, why);
    if (st == ber::HeaderStatus::kBad) co_return Broken("ldap: " + std::string(what) + ": malformed answer: " + why);
    if (st == ber::HeaderStatus::kOk) {
      if (h.tag != ber::kSequence) co_return Broken("ldap: " + std::string(what) + ": the answer is not an LDAP message");
      // The header size is subtracted from the limit, not added to the length, so a huge claimed
      // length cannot wrap around and pass. The check needs only the header, so an oversized body
      // is never gathered.
      if (h.length > kMaxMessage - h.header_size) {
        co_return Broken("ldap: " + std::string(what) + ": answer of " + std::to_string(h.header_size + h.length) +
                         " bytes is over the limit of " + std::to_string(kMaxMessage));
      }
      std::size_t total = h.header_size + h.length;
      // With a 2-byte header and length 12 the total is 14: if in_ holds 20 bytes, 14 are taken
      // and 6 stay for the next call.
      if (in_.size() >= total) {
        message.assign(in_, 0, total);
        in_.erase(0, total);
        co_return nullptr;
      }
    }
    boost::system::error_code ec;
    std::size_t n = co_await transport_->ReadSome(chunk.data(), chunk.size(), ec);
    if (ec) {
      if (ec == asio::error::eof) co_return Broken("ldap: " + std::string(what) + ": the directory closed the connection");
      co_return Broken("ldap: " + std::string(what) + ": " + ec.message());
    }
    in_.append(chunk.data(), n);
  }
}

// What an answer that is not the one awaited means: the directory's notice that it is ending the
// session (message id 0), or a directory out of step.
base::Error Session::Unexpected(const Response& r, std::string_view what) {
  if (r.id == 0 && r.op == kExtendedResponse) {
    std::string text = "ldap: " + std::string(what) + ": the directory ended the session: " +
                       std::string(ResultName(r.code)) + " (" + std::to_string(r.code) + ")";
    if (!r.diagnostic.empty()) text += ": " + PeerText(r.diagnostic);
    return Broken(std::move(text));
  }
  return Broken("ldap: " + std::string(what) + ": unexpected answer from the directory");
}

awaitable<base::Error> Session::StartTlsStep() {
  std::int64_t id = next_id_++;
  if (base::Error err = co_await Send(StartTlsRequest(id), "StartTLS")) co_return err;
  std::string message;
  if (base::Error err = co_await Receive(message, "StartTLS")) co_return err;
  Response r;
  std::string why;
  if (!Decode(message, r, why)) co_return Broken("ldap: StartTLS: malformed answer: " + why);
  if (r.id != id || r.op != kExtendedResponse) co_return Unexpected(r, "StartTLS");
  // The socket still works after a refusal, but broken_ is set so that nothing further is sent
  // over it in plain text.
  if (r.code != kSuccess) {
    base::Error err = ResultError("StartTLS", r.code, r.diagnostic);
    broken_ = true;
    co_return err;
  }
  // Nothing may come before our side of the handshake.
  if (!in_.empty()) co_return Broken("ldap: StartTLS: the directory sent data before the TLS handshake");
  co_return nullptr;
}

// The cast holds because Open installs a TlsTransport just before this step runs.
awaitable<base::Error> Session::HandshakeStep(std::string what) {
  auto* tls = static_cast<TlsTransport*>(transport_.get());
  std::string reason;
  if (!co_await tls->stream().Handshake(reason)) {
    broken_ = true;
    co_return base::NewError("ldap: " + what + ": " + reason);
  }
  co_return nullptr;
}

// Each of the two stages gets the full timeout, so with 60 seconds a StartTLS opening may take up
// to 120.
awaitable<base::Error> Session::Open(bool starttls) {
  const std::string what = starttls ? "StartTLS" : "TLS handshake";
  if (starttls) {
    if (base::Error err = co_await Bounded(StartTlsStep(), what, options_.timeout)) co_return err;
  }
  // The cast relies on the constructor's plain transport still being in place, so a second Open is
  // not allowed. StartTlsStep has made sure that no plain bytes are left in in_ to be read later
  // as TLS data.
  tcp::socket socket = static_cast<PlainTransport*>(transport_.get())->Release();
  transport_ = std::make_unique<TlsTransport>(std::move(socket), ctx_.get(), expected_name_);
  co_return co_await Bounded(HandshakeStep(what), what, options_.timeout);
}

awaitable<base::Error> Session::BindStep(std::string_view dn, std::string_view password) {
  std::int64_t id = next_id_++;
  std::string request = BindRequest(id, dn, password);
  base::Error sent = co_await Send(request, "bind");
  // The encoded request contains the password in clear, so it is wiped before the send result is
  // looked at, on success and failure alike.
  OPENSSL_cleanse(request.data(), request.size());
  if (sent) co_return sent;
  std::string message;
  if (base::Error err = co_await Receive(message, "bind")) co_return err;
  Response r;
  std::string why;
  if (!Decode(message, r, why)) co_return Broken("ldap: bind: malformed answer: " + why);
  if (r.id != id || r.op != kBindResponse) co_return Unexpected(r, "bind");
  if (r.code != kSuccess) co_return ResultError("bind", r.code, r.diagnostic);
  co_return nullptr;
}

awaitable<base::Error> Session::Bind(std::string_view dn, std::string_view password) {
  // An empty password would make this an anonymous bind that "succeeds" without credentials.
  if (password.empty()) co_return base::NewError("ldap: empty password not allowed by the client");
  // The old password is overwritten first, as assigning a shorter one could leave its tail in
  // memory. The new one is stored before the exchange, so that even the answer to this bind is
  // scrubbed.
  OPENSSL_cleanse(password_.data(), password_.size());
  password_.assign(password);
  co_return co_await Bounded(BindStep(dn, password), "bind", options_.timeout);
}

awaitable<base::Error> Session::SearchStep(std::string_view base_dn, std::string_view filter,
                                           std::string_view attribute, std::optional<std::string>& value) {
  const std::string what = "search " + PeerText(base_dn);
  std::int64_t id = next_id_++;
  // A filter that cannot be encoded fails before anything is sent, and the connection stays
  // usable.
  auto request = SearchRequest(id, base_dn, filter, attribute);
  if (!request.ok()) co_return request.error();
  if (base::Error err = co_await Send(*request, what)) co_return err;
  base::Error refused;
  for (int answers = 1;; ++answers) {
    // Sixteen answers are read; the check stops the loop before a seventeenth.
    if (answers > kMaxSearchAnswers) {
      co_return Broken("ldap: " + what + ": more than " + std::to_string(kMaxSearchAnswers) + " answers");
    }
    std::string message;
    if (base::Error err = co_await Receive(message, what)) co_return err;
    Response r;
    std::string why;
    if (!Decode(message, r, why)) co_return Broken("ldap: " + what + ": malformed answer: " + why);
    if (r.id != id) co_return Unexpected(r, what);
    switch (r.op) {
      case kSearchResultEntry:
        // Only the first value counts; later entries are read and ignored.
        if (!value && !refused && r.has_value) {
          if (r.value.size() > kMaxValue) {
            value_refused_ = true;
            // The error is kept, not returned, until the final result arrives. Returning now would
            // leave the remaining answers in the stream, where the next search would find them
            // under the wrong id.
            refused = base::NewError("ldap: " + what + ": value of " + std::to_string(r.value.size()) +
                                     " bytes is over the limit of " + std::to_string(kMaxValue));
            clog::Errorf("Directory %s: %s", options_.peer, refused->Error());
          } else {
            value.emplace(r.value);
          }
        }
        break;
      case kSearchResultReference:
        break;
      case kSearchResultDone:
        if (refused) co_return refused;
        if (r.code != kSuccess) {
          // An entry may have come before a failing result, for example a time limit; its value is
          // dropped.
          value.reset();
          co_return ResultError(what, r.code, r.diagnostic);
        }
        co_return nullptr;
      default:
        co_return Unexpected(r, what);
    }
  }
}

// One timeout covers the request and all its answers. Read `value` only when the returned error is
// null: if the connection breaks after an entry, it may already be filled.
awaitable<base::Error> Session::Search(std::string_view base_dn, std::string_view filter, std::string_view attribute,
                                       std::optional<std::string>& value) {
  value.reset();
  value_refused_ = false;
  co_return co_await Bounded(SearchStep(base_dn, filter, attribute, value), "search", options_.timeout);
}

// There is no Receive, as LDAP defines no answer to an unbind. The TLS closure must come after the
// request, since nothing can be sent behind it.
awaitable<base::Error> Session::UnbindStep() {
  std::int64_t id = next_id_++;
  if (base::Error err = co_await Send(UnbindRequest(id), "unbind")) co_return err;
  transport_->Close();
  co_return nullptr;
}

awaitable<void> Session::Unbind() {
  if (broken_) co_return;
  // The directory closes its side on an unbind: a failure here changes nothing for us.
  (void)co_await Bounded(UnbindStep(), "unbind", std::min(options_.timeout, kUnbindBound));
  // Makes a second Unbind return at once and Bounded refuse later exchanges.
  broken_ = true;
  transport_->Abort();
}

}  // namespace discovery::ldap
