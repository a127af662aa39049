/*
 * Drives a client connection from handshake to teardown. Start registers it and launches two
 * activities on its executor: Run, which performs the handshake and then serves one protocol
 * session to its end, and the watchdog, a timer that sleeps until the nearest of the read
 * deadline, write deadline and tick. Sessions steer the watchdog through the setters, and
 * `finished_` tells late timer and shutdown callbacks that Run is over.
 */
#include "server/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/stdlog.hpp"
#include "server/http1.hpp"
#include "server/http2.hpp"
#include "server/https_server.hpp"

namespace hubward::server {

namespace asio = boost::asio;

namespace {
std::string FormatRemote(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}
}  // namespace

Connection::Connection(HttpsServer& server, asio::ip::tcp::socket socket, SSL_CTX* ctx)
    : server_(server),
      tls_(std::move(socket), ctx),
      remote_addr_(FormatRemote(tls_.socket())),
      timer_(tls_.socket().get_executor()) {}

Connection::~Connection() { server_.Unregister(this); }

// Needs an owning shared_ptr, so this cannot be done in the constructor.
void Connection::Start() {
  server_.Register(shared_from_this());
  asio::post(executor(), [self = shared_from_this()] { self->ArmWatchdog(); });
  asio::co_spawn(executor(), Run(), asio::detached);
}

// With neither session present the handshake is still running and is cut off, like an idle HTTP/1
// connection. A busy one is left to finish its answer.
void Connection::OnShutdown() {
  if (finished_) return;
  if (h2_) {
    h2_->GoAway();
  } else if (!h1_ || !h1_->busy()) {
    tls_.Abort();
  }
}

// Only an earlier time wakes the timer; its handler then re-arms for the new minimum. With a wait
// set for 30s, moving the deadline to 60s costs one idle wake-up at 30s.
void Connection::Rearm(Clock::time_point t) {
  if (t < timer_.expiry()) timer_.cancel();
}

void Connection::SetReadDeadline(Clock::time_point t) {
  read_deadline_ = t;
  Rearm(t);
}

void Connection::SetWriteDeadline(Clock::time_point t) {
  write_deadline_ = t;
  Rearm(t);
}

void Connection::SetTick(Clock::duration tick, std::function<void(Clock::time_point)> on_tick) {
  tick_ = tick;
  on_tick_ = std::move(on_tick);
  next_tick_ = on_tick_ ? Clock::now() + tick : Clock::time_point::max();
  Rearm(next_tick_);
}

// A plain completion handler rather than a coroutine: it is the one thing every idle connection has
// pending besides its read, and a handler costs a fraction of a coroutine's frames.
void Connection::ArmWatchdog() {
  if (finished_) return;
  timer_.expires_at(std::min({read_deadline_, write_deadline_, next_tick_}));
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->OnWatchdog(); });
}

void Connection::OnWatchdog() {
  if (finished_) return;
  auto now = Clock::now();
  if (now >= write_deadline_) {
    tls_.Abort();
    return;
  }
  if (now >= read_deadline_) {
    // Cleared before the callback, which may set a new deadline; left in place, the past time
    // would fire again at once.
    read_deadline_ = Clock::time_point::max();
    if (on_read_deadline) {
      on_read_deadline();
    } else {
      tls_.Abort();
      return;
    }
  }
  if (now >= next_tick_ && on_tick_) {
    next_tick_ = now + tick_;
    on_tick_(now);
  }
  ArmWatchdog();
}

asio::awaitable<void> Connection::Run() {
  auto self = shared_from_this();
  const auto& opts = server_.options();
  // The handshake counts against both limits of the first request.
  auto start = Clock::now();
  SetReadDeadline(start + opts.read_timeout);
  SetWriteDeadline(start + opts.write_timeout);
  std::string reason;
  bool ok = co_await tls_.Handshake(reason);
  SetWriteDeadline(Clock::time_point::max());
  if (!ok) {
    base::StdLog("http: TLS handshake error from " + remote_addr_ + ": " + reason);
  } else if (tls_.alpn() == "h2") {
    h2_ = std::make_shared<Http2Session>(*this);
    if (server_.shutting_down()) h2_->GoAway();
    co_await h2_->Serve();
  } else {
    h1_ = std::make_unique<Http1Session>(*this);
    co_await h1_->Serve();
  }
  // Set first, so that callbacks during teardown do nothing. Cancelling the timer frees the
  // reference its pending handler holds, which could otherwise keep the connection alive until
  // expiry.
  finished_ = true;
  if (h2_) h2_->Release();
  on_read_deadline = nullptr;
  on_tick_ = nullptr;
  timer_.cancel();
  tls_.Abort();
}

}  // namespace hubward::server
