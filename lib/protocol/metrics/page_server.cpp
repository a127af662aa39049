/*
 * Serves the metrics page with one accept loop and one coroutine per accepted connection. Start
 * binds the port, and its serve callback counts each connection against the limit before spawning
 * Exchange, which reads one request, answers it and closes. The listener, the options and the
 * connection count sit in a shared State that each task holds, so it lives as long as any of them
 * runs.
 */
#include "metrics/page_server.hpp"

#include <atomic>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "clog/clog.hpp"
#include "net/listen.hpp"

namespace metrics {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct PageServer::State {
  // Spelled out: clang does not yet build an aggregate from parentheses (make_shared needs that).
  State(const Registry& r, PageOptions o, tcp::acceptor a) : registry(r), options(std::move(o)), acceptor(std::move(a)) {}
  const Registry& registry;
  PageOptions options;
  tcp::acceptor acceptor;
  std::atomic<std::size_t> connections{0};
};

namespace {

// Errors come back as the first element of a tuple instead of being thrown.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Releases a connection's place however its task ends.
struct Place {
  std::shared_ptr<PageServer::State> state;
  ~Place() { state->connections.fetch_sub(1, std::memory_order_relaxed); }
};

// State is taken by value, so the coroutine's own frame keeps it alive across each wait.
asio::awaitable<void> Exchange(std::shared_ptr<PageServer::State> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // After the stream: the place is free before the client sees the connection close.
  Place place{state};
  // One deadline for the whole exchange, so a client that trickles its request cannot keep the place.
  stream.expires_after(state->options.timeout);
  beast::flat_buffer buffer(state->options.header_limit);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(state->options.header_limit));
  parser.body_limit(0);
  auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  // A request that is late, malformed, over the header limit or carrying a body gets no answer;
  // the connection just closes.
  if (read_ec) co_return;

  const auto& req = parser.get();
  std::string_view target = req.target();
  // Without a '?' find gives npos and the whole target is kept; "/metrics?x=1" becomes "/metrics".
  target = target.substr(0, target.find('?'));
  http::response<http::string_body> res;
  res.version(11);
  res.keep_alive(false);
  if ((req.method() == http::verb::get || req.method() == http::verb::head) && target == "/metrics") {
    res.result(http::status::ok);
    res.set(http::field::content_type, kContentType);
    res.body() = state->registry.Render();
  } else {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
  }
  res.prepare_payload();
  // Cleared only after prepare_payload has set Content-Length, so HEAD reports the length GET
  // would have.
  if (req.method() == http::verb::head) res.body().clear();
  auto [write_ec, write_n] = co_await http::async_write(stream, res, kNoThrow);
  (void)write_ec;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

base::Result<std::shared_ptr<PageServer>> PageServer::Start(const asio::any_io_executor& ex, const Registry& registry,
                                                            PageOptions options) {
  auto acceptor = net::Listen(ex, "127.0.0.1:" + std::to_string(options.port));
  if (!acceptor.ok()) {
    clog::Errorf("Metrics page not served: %v", acceptor.error());
    return acceptor.error();
  }
  auto state = std::make_shared<State>(registry, options, std::move(*acceptor));
  auto serve = [state](tcp::socket socket) {
    // fetch_add returns the count before this connection: with a limit of 4, the fourth sees 3 and
    // stays, the fifth sees 4 and is undone. An accepted connection's place is given back by Place
    // in Exchange.
    if (state->connections.fetch_add(1, std::memory_order_relaxed) >= state->options.max_connections) {
      state->connections.fetch_sub(1, std::memory_order_relaxed);
      return;  // the socket closes as it goes out of scope
    }
    // Fetched before the socket is moved, as the evaluation order of the call's arguments is not
    // fixed.
    auto sock_ex = socket.get_executor();
    asio::co_spawn(sock_ex, Exchange(state, std::move(socket)), asio::detached);
  };
  // The loop holds State itself, so serving goes on even if the returned PageServer is dropped, as
  // ServeProcessPage does.
  asio::co_spawn(
      ex, [state, serve]() -> asio::awaitable<void> { co_await net::AcceptLoop(state->acceptor, serve); },
      asio::detached);
  return std::make_shared<PageServer>(state);
}

// Gives 0 once the acceptor is closed, since the failed lookup yields an empty endpoint.
std::uint16_t PageServer::port() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

// The close runs later on the acceptor's executor, not in the calling thread. Exchanges already
// under way are left to finish.
void PageServer::Stop() {
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

void ServeProcessPage(const asio::any_io_executor& ex, Registry& registry, std::uint16_t port) {
  AddProcessStartTime(registry);
  (void)PageServer::Start(ex, registry, {.port = port});
}

}  // namespace metrics
