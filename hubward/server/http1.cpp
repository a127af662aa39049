#include "server/http1.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/ascii.hpp"
#include "base/stdlog.hpp"
#include "runtime/event.hpp"
#include "server/connection.hpp"
#include "server/http_target.hpp"
#include "server/https_server.hpp"
#include "server/response_head.hpp"

namespace hubward::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kMinRead = 4096;
constexpr std::size_t kMaxRead = 64 * 1024;

// What is read and dropped after a refusal that ends the connection, at most.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::chrono::seconds kLingerTime{2};

constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string PlainReply(std::string_view status_line, std::string_view body) {
  std::string out("HTTP/1.1 ");
  out.append(status_line).append(kErrorHeaders).append(body);
  return out;
}

// The answer to a request that could not be read, or "" when the connection just closes.
std::string ParseErrorReply(const beast::error_code& ec) {
  if (ec == http::error::header_limit) {
    return PlainReply("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
  }
  if (ec == http::error::body_limit) {
    return PlainReply("413 Request Entity Too Large", "413 Request Entity Too Large");
  }
  if (ec == http::error::bad_transfer_encoding) {
    return PlainReply("501 Not Implemented", "Unsupported transfer encoding");
  }
  return PlainReply("400 Bad Request", "400 Bad Request");
}

// Only "chunked" is a transfer coding the peers' server accepts in a request.
bool UnsupportedTransferEncoding(const http::request_parser<http::string_body>::value_type& head) {
  auto count = head.count(http::field::transfer_encoding);
  if (count == 0) return false;
  return count != 1 || !base::EqualFold(head[http::field::transfer_encoding], "chunked");
}

std::string StatusErrorReply(int code, std::string_view text) {
  std::string line = std::to_string(code) + " " + std::string(rest::StatusText(code)) + ": " + std::string(text);
  return PlainReply(line, line);
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (base::EqualFold(base::Trim(list.substr(0, comma), base::kHttpSpace), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The answer to a request refused before its handler runs, or "" when it goes on; fills the request's
// path and query on the way.
std::string Refusal(const http::request_parser<http::string_body>::value_type& msg, bool http11, rest::Request& req) {
  if (UnsupportedTransferEncoding(msg)) return PlainReply("501 Not Implemented", "Unsupported transfer encoding");
  if (msg.version() / 10 != 1) return StatusErrorReply(505, "unsupported protocol version");
  if (http11 && msg.count(http::field::host) == 0) return StatusErrorReply(400, "missing required Host header");
  if (!SplitTarget(msg.target(), req.path, req.raw_query)) return PlainReply("400 Bad Request", "400 Bad Request");
  if (auto expect = msg[http::field::expect]; !expect.empty() && !HasToken(expect, "100-continue")) {
    return "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: " + HttpDate() +
           "\r\nContent-Length: 0\r\n\r\n";
  }
  return "";
}

struct ReplyMode {
  bool http11;        // the request's version is at least 1.1
  bool head;          // a HEAD request: no body
  bool close;         // the connection closes after this answer
  bool keep_alive10;  // an HTTP/1.0 request that asked to be kept alive
};

std::string SerializeResponse(const rest::Response& res, const ReplyMode& mode) {
  const FinishedResponse fin = FinishResponse(res, mode.head);
  const int status = fin.status;

  std::vector<std::pair<std::string, std::string_view>> fields;
  fields.reserve(res.headers.size());
  bool handler_close = false;
  for (const auto& [name, value] : res.headers) {
    std::string key = CanonicalHeaderKey(name);
    if (key == "Content-Length" || key == "Transfer-Encoding") continue;
    if (key == "Connection") {
      if (HasToken(value, "close")) handler_close = true;
      if (mode.close && !handler_close) continue;
    }
    fields.emplace_back(std::move(key), value);
  }
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out;
  out.reserve(160 + fields.size() * 48 + fin.body.size());
  out.append(mode.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  std::string_view text = rest::StatusText(status);
  if (status >= 100 && status <= 999) {
    // Three digits by hand, which is cheaper than a formatted print on every answer.
    const char code[3] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                          static_cast<char>('0' + status % 10)};
    out.append(code, 3).push_back(' ');
  } else {
    char code[16];
    std::snprintf(code, sizeof code, "%03d", status);
    out.append(code).push_back(' ');
  }
  if (text.empty()) {
    out.append("status code ").append(std::to_string(status));
  } else {
    out.append(text);
  }
  out.append("\r\n");
  for (const auto& [name, value] : fields) out.append(name).append(": ").append(value).append("\r\n");
  if (fin.send_date) out.append("Date: ").append(HttpDate()).append("\r\n");
  if (fin.send_length) out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
  if (!fin.sniffed_type.empty()) out.append("Content-Type: ").append(fin.sniffed_type).append("\r\n");
  if (mode.close && mode.http11 && !handler_close) out.append("Connection: close\r\n");
  if (!mode.close && mode.keep_alive10) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  out.append(fin.body);
  return out;
}

// Reads on while a handler runs, and returns once its client can no longer get the answer: the
// connection closed or failed, or the watchdog ended it at the write deadline. The caller then
// cancels the handler, which closes its RPC connection. Bytes the client sends ahead (a pipelined
// request) are kept in `buf` for the next round; past kMaxRead of them the watch stops reading and
// waits for the write deadline alone.
asio::awaitable<void> WatchClient(tls::Stream& tls, beast::flat_buffer& buf, Connection::Clock::time_point deadline) {
  for (;;) {
    if (buf.size() >= kMaxRead) {
      asio::steady_timer until(co_await asio::this_coro::executor, deadline);
      boost::system::error_code ignored;
      co_await until.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      co_return;
    }
    boost::system::error_code ec;
    auto space = buf.prepare(kMinRead);
    std::size_t n = co_await tls.ReadSome(space.data(), space.size(), ec);
    if (ec) co_return;
    buf.commit(n);
  }
}

// A request's handler, run as a task of its own so that the connection watches its client only
// while the handler really waits: most handlers that do not reach a local service are done before
// the task first suspends, and for them a watch (a TLS read and its cancellation) would cost more
// than the answer. Shared with the task's completion, which may run after the request is over.
struct HandlerTask {
  bool done = false;
  std::optional<std::string> panic;
  asio::cancellation_signal cancel;  // bound to the task: cancels what the handler waits on
  runtime::Event finished;           // set once the handler has returned
};

asio::awaitable<void> RunHandlerTask(std::shared_ptr<HandlerTask> task, const rest::Handler& handler,
                                     const rest::Request& req, rest::Response& res) {
  task->panic = co_await CallHandler(handler, req, res);
  task->done = true;
  task->finished.Set();
}

// Closing a connection whose input is still unread makes the kernel reset it, and the reset can
// destroy the answer before the client reads it (or fail the client's write of its request first, so
// that it never reads). After a refusal the caller therefore ends its own side (close_notify, then a
// TCP FIN) and this reads what the client still sends, as raw bytes, and drops it until the client
// closes, kLingerBytes have come, or the watchdog aborts the stream at kLingerTime: a lingering close,
// as Go's server and nginx do. Bounded either way; a client that sends on regardless is then reset.
asio::awaitable<void> DrainUntilClosed(asio::ip::tcp::socket& socket) {
  std::array<char, 16384> sink;
  for (std::size_t total = 0; total < kLingerBytes;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    total += n;
  }
}

asio::awaitable<void> HandlerFinished(HandlerTask& task) {
  while (!task.done) co_await task.finished.Wait();
}

}  // namespace

Http1Session::Http1Session(Connection& conn) : conn_(conn) {}

asio::awaitable<void> Http1Session::Serve() {
  using Clock = Connection::Clock;
  HttpsServer& server = conn_.server();
  tls::Stream& tls = conn_.tls();
  const ServerOptions& opts = server.options();
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    boost::system::error_code ec;
    if (buf.size() == 0) {
      // Waiting for the next request: idle, closed by a shutdown or by the read timeout.
      // An idle connection keeps no buffer: the next request's first bytes land in a buffer of the
      // thread and are copied once they are there.
      buf.shrink_to_fit();
      if (!first) {
        busy_ = false;
        if (server.shutting_down()) co_return;
        conn_.SetReadDeadline(Clock::now() + opts.read_timeout);
        std::string_view data = co_await tls.ReadAvailable(ec);
        if (ec) co_return;
        auto space = buf.prepare(std::max(data.size(), kMinRead));
        std::memcpy(space.data(), data.data(), data.size());
        buf.commit(data.size());
      }
    }
    first = false;
    if (buf.size() > 0) busy_ = true;
    const auto t0 = Clock::now();
    conn_.SetReadDeadline(t0 + opts.read_timeout);

    BudgetCharge body_charge(server.body_budget());  // held until the handler is done with the body
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes + 4096));
    parser.body_limit(opts.max_body_bytes);
    parser.eager(true);
    bool continue_checked = false;
    std::string early;  // an answer given in place of the handler's; the connection closes after it
    for (;;) {
      if (buf.size() > 0) {
        beast::error_code pec;
        std::size_t used = parser.put(buf.data(), pec);
        buf.consume(used);
        if (pec == http::error::need_more) pec = {};
        if (pec) {
          early = ParseErrorReply(pec);
          break;
        }
        if (!body_charge.HoldAtLeast(parser.get().body().size())) {
          early = PlainReply("503 Service Unavailable", "503 Service Unavailable: too many request bodies in memory");
          break;
        }
        if (parser.is_done()) break;
        if (used > 0 && buf.size() > 0) continue;
      }
      if (parser.is_header_done() && !continue_checked) {
        continue_checked = true;
        const auto& head = parser.get();
        if (UnsupportedTransferEncoding(head)) break;  // answered 501 below
        auto expect = head[http::field::expect];
        if (!expect.empty() && !HasToken(expect, "100-continue")) break;  // answered 417 below
        if (!expect.empty() && head.version() >= 11) {
          ec = co_await tls.Write("HTTP/1.1 100 Continue\r\n\r\n");
          if (ec) co_return;
        }
      }
      std::size_t want = std::clamp<std::size_t>(buf.capacity() - buf.size(), kMinRead, kMaxRead);
      auto space = buf.prepare(want);
      std::size_t n = co_await tls.ReadSome(space.data(), space.size(), ec);
      if (ec) co_return;  // the client went away or timed out: nothing to answer
      buf.commit(n);
      busy_ = true;
    }

    auto& msg = parser.get();
    ReplyMode mode{msg.version() >= 11, msg.method() == http::verb::head, !msg.keep_alive(),
                   msg.version() == 10 && msg.keep_alive()};
    rest::Request req;
    if (early.empty()) early = Refusal(msg, mode.http11, req);
    if (!early.empty()) {
      conn_.SetWriteDeadline(Clock::now() + opts.write_timeout);
      ec = co_await tls.Write(early);
      conn_.SetWriteDeadline(Clock::time_point::max());
      if (ec) co_return;
      break;  // the request and its buffers are let go before the client is heard out
    }
    conn_.SetReadDeadline(Clock::time_point::max());

    req.method = std::string(msg.method_string());
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.remote_addr = conn_.remote_addr();
    req.headers.reserve(std::distance(msg.begin(), msg.end()));
    for (const auto& field : msg) {
      if (field.name() == http::field::host) {
        if (req.host.empty()) req.host = std::string(field.value());
        continue;
      }
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(msg.body());

    rest::Response res;
    const auto write_deadline = t0 + opts.write_timeout;
    if (!server.AnswerPromptly(req, res)) {
      InFlightSlot slot(server);
      if (!slot.admitted()) {
        HttpsServer::BusyReply(res);
      } else {
        // The answer is due by the write deadline, when the watchdog ends the connection; a handler
        // whose client has gone (or whose answer is overdue) is cancelled rather than left waiting
        // on its local service. The task starts at once, on this thread, up to its first wait.
        conn_.SetWriteDeadline(write_deadline);
        auto task = std::make_shared<HandlerTask>();
        asio::co_spawn(conn_.executor(), RunHandlerTask(task, server.handler(), req, res),
                       asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr) {}));
        if (!task->done) {
          using namespace asio::experimental::awaitable_operators;
          // The event itself, not a loop over it: it is set once, when the handler has returned.
          auto outcome = co_await (task->finished.Wait() || WatchClient(tls, buf, write_deadline));
          if (outcome.index() == 1 || !task->done) {
            // The handler still holds this request: it must have let go before the request is freed.
            task->cancel.emit(asio::cancellation_type::terminal);
            co_await HandlerFinished(*task);
            co_return;
          }
        }
        if (task->panic) {
          base::StdLog("http: panic serving " + conn_.remote_addr() + ": " + *task->panic);
          co_return;
        }
      }
    }

    mode.close = mode.close || server.shutting_down();
    std::string out = SerializeResponse(res, mode);
    if (Clock::now() >= write_deadline) co_return;  // the answer would be past the write timeout
    conn_.SetWriteDeadline(write_deadline);
    ec = co_await tls.Write(out);
    conn_.SetWriteDeadline(Clock::time_point::max());
    if (ec) co_return;
    if (mode.close || HasToken(res.headers.Get("Connection"), "close")) {
      tls.SendCloseNotify();
      co_return;
    }
  }

  // A refusal has been sent with the client's request (or what follows it) partly unread.
  buf = beast::flat_buffer();
  co_await Linger();
}

asio::awaitable<void> Http1Session::Linger() {
  busy_ = false;  // a shutdown need not wait for this
  if (conn_.server().shutting_down()) co_return;
  tls::Stream& tls = conn_.tls();
  tls.SendCloseNotify();
  boost::system::error_code ignored;
  tls.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  conn_.SetReadDeadline(Connection::Clock::now() + kLingerTime);  // the watchdog then aborts the read
  co_await DrainUntilClosed(tls.socket());
}

}  // namespace hubward::server
