#include "server/https_server.hpp"

#include <malloc.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "base/stdlog.hpp"
#include "server/connection.hpp"

namespace hubward::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

int ListenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  if (in >> n && n > 0) return std::min(n, 65535);
  return SOMAXCONN;
}

// The port of ":port" as the peers resolve it: a number or a service name.
base::Result<unsigned short> ResolvePort(std::string_view port) {
  int value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!port.empty() && err == std::errc() && end == port.data() + port.size()) {
    if (value < 0 || value > 65535) return base::NewError("listen tcp: address " + std::string(port) + ": invalid port");
    return static_cast<unsigned short>(value);
  }
  bool numeric_like = !port.empty() && (port[0] == '-' || (port[0] >= '0' && port[0] <= '9'));
  if (numeric_like && port.find_first_not_of("-0123456789") == std::string_view::npos) {
    return base::NewError("listen tcp: address " + std::string(port) + ": invalid port");
  }
  std::string name(port);
  if (servent* s = getservbyname(name.c_str(), "tcp")) return static_cast<unsigned short>(ntohs(s->s_port));
  return base::NewError("listen tcp: address tcp/" + name + ": unknown port");
}

}  // namespace

HttpsServer::HttpsServer(ServerOptions options, rest::Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

HttpsServer::~HttpsServer() = default;

base::Error HttpsServer::Listen() {
  std::string_view addr = options_.addr;
  std::size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? std::string_view{} : addr.substr(0, colon);
  auto port = ResolvePort(colon == std::string_view::npos ? addr : addr.substr(colon + 1));
  if (!port.ok()) return port.error();

  auto fail = [&](const char* op, const boost::system::error_code& ec) {
    return base::NewError("listen tcp " + options_.addr + ": " + op + ": " + base::ErrnoText(ec.value()));
  };
  boost::system::error_code ec;
  tcp::acceptor acceptor(ioc_);
  asio::ip::address bind_addr = asio::ip::address_v6::any();
  if (!host.empty()) {
    bind_addr = asio::ip::make_address(host, ec);
    if (ec) return base::NewError("listen tcp " + options_.addr + ": invalid address");
  }
  tcp::endpoint ep(bind_addr, *port);
  acceptor.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this host: every IPv4 interface instead.
    ep = tcp::endpoint(asio::ip::address_v4::any(), *port);
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (ep.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(ListenBacklog(), ec);
  if (ec) return fail("listen", ec);
  bound_port_ = acceptor.local_endpoint(ec).port();
  acceptor_.emplace(std::move(acceptor));
  return nullptr;
}

base::Error HttpsServer::ListenAndServeTLS(const TlsSettings& tls, const std::string& cert_file,
                                           const std::string& key_file) {
  if (shutting_down()) return nullptr;
  if (base::Error err = Listen()) return err;
  if (base::Error err = tls::CheckHttp2Suites(tls.cipher_suites)) return err;
  auto ctx = tls::NewServerContext(tls, cert_file, key_file, {"h2", "http/1.1"});
  if (!ctx.ok()) return ctx.error();
  ctx_ = std::move(*ctx);
  {
    std::lock_guard lock(mu_);
    if (shutting_down()) return nullptr;
    serving_ = true;
  }
  Serve();
  std::lock_guard lock(mu_);
  serving_ = false;
  cv_.notify_all();
  return nullptr;
}

namespace {
// OpenSSL writes to the socket with write(): a client that went away would raise SIGPIPE and end the
// process. Blocked on the serving threads, the signal stays pending and the write fails with EPIPE,
// as the peers' runtime arranges for sockets; other threads keep the default.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
}  // namespace

void HttpsServer::Serve() {
  BlockSigpipe();
  auto work = asio::make_work_guard(ioc_);
  asio::co_spawn(ioc_, [this]() -> asio::awaitable<void> {
    std::chrono::milliseconds backoff{0};
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_->async_accept(asio::make_strand(ioc_),
                                                           asio::redirect_error(asio::use_awaitable, ec));
      if (shutting_down() || !acceptor_->is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: wait a little and try again, as the peers' server does.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        base::StdLog("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
        asio::steady_timer t(ioc_, backoff);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      auto conn = std::make_shared<Connection>(*this, std::move(socket), ctx_.get());
      conn->Start();
    }
  }, asio::detached);

  unsigned n = options_.threads != 0 ? options_.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([this] {
    BlockSigpipe();
    ioc_.run();
  });
  // Released by Shutdown once the last connection has gone.
  std::thread releaser([this, &work] {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return shutting_down() && conns_.empty(); });
    lock.unlock();
    work.reset();
    ioc_.stop();
  });
  ioc_.run();
  releaser.join();
  for (auto& t : threads) t.join();
}

void HttpsServer::Shutdown() {
  std::unique_lock lock(mu_);
  shutting_down_.store(true, std::memory_order_release);
  if (acceptor_) {
    asio::post(ioc_, [this] {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
    });
  }
  std::vector<std::shared_ptr<Connection>> live;
  live.reserve(conns_.size());
  for (Connection* c : conns_) {
    if (auto conn = c->weak_from_this().lock()) live.push_back(std::move(conn));
  }
  cv_.notify_all();
  // A connection may end meanwhile and its last owner be one of these: it then unregisters itself,
  // which needs the lock.
  lock.unlock();
  for (auto& conn : live) asio::post(conn->executor(), [conn] { conn->OnShutdown(); });
  live.clear();
  lock.lock();
  cv_.wait(lock, [this] { return !serving_; });
}

void HttpsServer::Register(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  conns_.insert(conn.get());
  // A connection accepted while the shutdown was starting still learns about it.
  if (shutting_down()) asio::post(conn->executor(), [conn] { conn->OnShutdown(); });
}

void HttpsServer::Unregister(Connection* conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
  if (!conns_.empty()) return;
  cv_.notify_all();
  // The last client has gone: hand the memory of the busy spell back to the system (at most once a
  // second), so an agent that mostly waits stays small.
  auto now = std::chrono::steady_clock::now();
  if (now - last_trim_ >= std::chrono::seconds(1)) {
    last_trim_ = now;
    asio::post(ioc_, [] { malloc_trim(0); });
  }
}

}  // namespace hubward::server
