#include "server/https_server.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/stdlog.hpp"
#include "net/listen.hpp"
#include "pyraerr/pyraerr.hpp"
#include "server/connection.hpp"

namespace hubward::server {

namespace asio = boost::asio;
using asio::ip::tcp;

std::size_t InFlightCapFor(std::uint64_t descriptor_limit) {
  constexpr std::uint64_t kReserve = 64, kFloor = 8, kCeiling = 1 << 20;
  const std::uint64_t limit = std::min(descriptor_limit, kCeiling);
  return static_cast<std::size_t>(std::max(kFloor, limit > kReserve ? (limit - kReserve) / 4 : 0));
}

std::size_t InFlightCapFromRlimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return InFlightCapFor(1024);
  return InFlightCapFor(lim.rlim_cur == RLIM_INFINITY ? ~std::uint64_t{0} : lim.rlim_cur);
}

HttpsServer::HttpsServer(runtime::Runtime& rt, ServerOptions options, rest::Handler handler,
                         rest::PromptAnswer prompt)
    : rt_(rt),
      options_(std::move(options)),
      handler_(std::move(handler)),
      prompt_(std::move(prompt)),
      max_in_flight_(options_.max_in_flight != 0 ? options_.max_in_flight : InFlightCapFromRlimit()),
      body_budget_(options_.body_budget_bytes) {}

bool HttpsServer::EnterHandler() {
  std::size_t n = in_flight_.load(std::memory_order_relaxed);
  do {
    if (n >= max_in_flight_) {
      // One line per burst: the first refusal logs, the next after the load fell back logs again.
      if (!refusing_.exchange(true, std::memory_order_relaxed)) {
        base::StdLog("http: " + std::to_string(max_in_flight_) +
                     " requests in flight, the most this process takes; answering 503 until some finish");
      }
      return false;
    }
  } while (!in_flight_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

void HttpsServer::LeaveHandler() {
  std::size_t left = in_flight_.fetch_sub(1, std::memory_order_relaxed) - 1;
  // The burst is over once the load is well below the cap, so a load that hovers at the cap does
  // not log a line per request.
  if (left <= max_in_flight_ * 3 / 4) refusing_.store(false, std::memory_order_relaxed);
}

void HttpsServer::BusyReply(rest::Response& res) {
  auto err = pyraerr::New(pyraerr::ErrContactingAgentFailed,
                          "Too many requests are waiting for the local services; try again later");
  rest::HttpError(res, pyraerr::ConvertToRestApiResponseFormat(err), 503);
}

HttpsServer::~HttpsServer() = default;

asio::awaitable<base::Error> HttpsServer::ServeTLS(TlsSettings tls, std::string cert_file, std::string key_file) {
  {
    std::lock_guard lock(mu_);
    if (shutting_down()) co_return nullptr;
    serving_ = true;
  }
  base::Error err;
  try {
    err = co_await ListenAndServe(tls, cert_file, key_file);
  } catch (const std::exception& e) {
    // The blocking executor takes no more tasks once the runtime stops, which follows a Shutdown.
    if (!shutting_down()) err = base::NewError(e.what());
  }
  {
    std::lock_guard lock(mu_);
    serving_ = false;
  }
  served_.Set();
  co_return err;
}

asio::awaitable<base::Error> HttpsServer::ListenAndServe(const TlsSettings& tls, const std::string& cert_file,
                                                         const std::string& key_file) {
  // On a strand of its own: the stop closes it from another thread.
  auto acceptor = net::Listen(rt_.loop().MakeStrand(), options_.addr);
  if (!acceptor.ok()) co_return acceptor.error();
  boost::system::error_code ignored;
  bound_port_ = acceptor->local_endpoint(ignored).port();
  {
    std::lock_guard lock(mu_);
    acceptor_.emplace(std::move(*acceptor));
  }
  if (base::Error err = tls::CheckHttp2Suites(tls.cipher_suites)) co_return err;
  base::Error loaded = co_await rt_.Offload([&]() -> base::Error {
    auto ctx = tls::NewServerContext(tls, cert_file, key_file, {"h2", "http/1.1"});
    if (!ctx.ok()) return ctx.error();
    ctx_ = std::move(*ctx);
    return nullptr;
  });
  if (loaded) co_return loaded;
  if (shutting_down()) co_return nullptr;
  if (options_.on_serving) options_.on_serving();
  co_await Serve();
  co_return nullptr;
}

asio::awaitable<void> HttpsServer::Serve() {
  net::AcceptOptions accept;
  accept.stopping = [this] { return shutting_down(); };
  accept.connection_executor = [this]() -> asio::any_io_executor { return rt_.loop().MakeStrand(); };
  accept.on_retry = [](const boost::system::error_code& ec, std::chrono::milliseconds pause) {
    base::StdLog("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(pause.count()) + "ms");
  };
  // On the listener's strand, where the stop closes it. However the accepting ends, what is left is
  // the wait for the stop and for the connections already taken.
  (void)co_await asio::co_spawn(acceptor_->get_executor(),
                                net::AcceptLoop(*acceptor_, [this](tcp::socket socket) {
                                  std::make_shared<Connection>(*this, std::move(socket), ctx_.get())->Start();
                                }, std::move(accept)),
                                asio::as_tuple(asio::use_awaitable));
  co_await Drained();
}

asio::awaitable<void> HttpsServer::Drained() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (shutting_down() && conns_.empty()) co_return;
      // Under the lock that the setters hold: a change after this look sets it again.
      changed_.Reset();
    }
    if (!co_await changed_.Wait()) co_return;
  }
}

void HttpsServer::Shutdown() {
  std::unique_lock lock(mu_);
  shutting_down_.store(true, std::memory_order_release);
  if (acceptor_) {
    // Closed on its strand, and waited for, so that nothing touches it after the server is gone.
    lock.unlock();
    asio::post(acceptor_->get_executor(), asio::use_future([this] {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
    })).wait();
    lock.lock();
  }
  std::vector<std::shared_ptr<Connection>> live;
  live.reserve(conns_.size());
  for (Connection* c : conns_) {
    if (auto conn = c->weak_from_this().lock()) live.push_back(std::move(conn));
  }
  changed_.Set();
  const bool serving = serving_;
  // A connection may end meanwhile and its last owner be one of these: it then unregisters itself,
  // which needs the lock.
  lock.unlock();
  for (auto& conn : live) asio::post(conn->executor(), [conn] { conn->OnShutdown(); });
  live.clear();
  if (serving) (void)rt_.Block(served_.Wait());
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
  changed_.Set();
  // The last client has gone: hand the memory of the busy spell back to the system (at most once a
  // second), so an agent that mostly waits stays small.
  auto now = std::chrono::steady_clock::now();
  if (now - last_trim_ >= std::chrono::seconds(1)) {
    last_trim_ = now;
    asio::post(rt_.executor(), [] { malloc_trim(0); });
  }
}

}  // namespace hubward::server
