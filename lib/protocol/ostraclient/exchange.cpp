/*
 * Carries out one HTTP/1.1 request and answer over a fresh connection, plain or TLS. Exchange
 * builds and checks the request text, dials, does the TLS handshake for https, and passes either
 * kind of stream to Converse, which writes the request and lets ReadAnswer parse the reply.
 * Failures before the final answer's head come back as errors; later ones come back as an Answer
 * that keeps the status and the body read so far. Progress is updated along the way and decides
 * between the two. Redirects are reported, not followed.
 */
#include "ostraclient/exchange.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/ascii.hpp"
#include "base/peer_text.hpp"
#include "net/dial.hpp"
#include "net/net_error.hpp"
#include "ostraclient/handshake.hpp"
#include "tls/stream.hpp"

namespace ostraclient {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 16 << 10;

// A plain connection with the TLS stream's reading and writing calls, so one exchange serves both.
class PlainStream {
 public:
  explicit PlainStream(tcp::socket socket) : socket_(std::move(socket)) {}
  // May return fewer bytes than asked for. The end of the stream arrives as the eof error, which
  // ReadAnswer treats as input rather than as a failure.
  asio::awaitable<std::size_t> ReadSome(void* data, std::size_t size, boost::system::error_code& ec) {
    auto [e, n] = co_await socket_.async_read_some(asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
    ec = e;
    co_return n;
  }
  // Asio sends with MSG_NOSIGNAL: a server gone away is an error, not a signal.
  asio::awaitable<boost::system::error_code> Write(std::string_view data) {
    // Completes only when all of the data is sent or an error occurs, so the viewed bytes must
    // stay alive until then; the request text sits in Exchange's frame.
    auto [e, n] = co_await asio::async_write(socket_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return e;
  }

 private:
  tcp::socket socket_;
};

// Refuses the empty string, controls, spaces, bytes outside ASCII and separators, so a method or
// header name cannot end its part of the line early.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// A line break in a value would start a new header line. An empty value is accepted.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Headers the exchange writes itself; a caller's copy would contradict them.
bool IsOwnHeader(std::string_view name) {
  for (std::string_view own : {"Host", "Content-Length", "Connection", "Transfer-Encoding"}) {
    if (base::EqualFold(name, own)) return true;
  }
  return false;
}

// Names and values are checked before the exchange's own headers are skipped, so a malformed Host
// from the caller is still an error, while a well-formed one is dropped silently.
base::Result<std::string> RequestText(const HopRequest& r) {
  if (!IsToken(r.method)) return base::NewError("net/http: invalid method \"" + base::CapForLog(r.method) + "\"");
  std::string text = r.method + " " + r.url.target + " HTTP/1.1\r\nHost: " + r.url.Authority() + "\r\n";
  for (const auto& [name, value] : r.headers) {
    if (!IsToken(name)) return base::NewError("net/http: invalid header field name \"" + base::CapForLog(name) + "\"");
    if (!IsFieldValue(value)) return base::NewError("net/http: invalid header field value for \"" + name + "\"");
    if (IsOwnHeader(name)) continue;
    text += name + ": " + value + "\r\n";
  }
  // A body, or a method that takes one, says its length, so the server never waits for more.
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  // Asks the server to close after answering, as the connection serves one request only.
  text += "Connection: close\r\n\r\n";
  text += r.body;
  return text;
}

// The shifts turn the byte limits into MiB and KiB for the message.
std::string ParseFailure(const beast::error_code& ec) {
  if (ec == http::error::body_limit) {
    return "the answer's body is over the limit of " + std::to_string(kMaxAnswerBody >> 20) + " MiB; refused";
  }
  if (ec == http::error::header_limit) {
    return "the answer's header block is over the limit of " + std::to_string(kMaxAnswerHeader >> 10) + " KiB; refused";
  }
  return "malformed HTTP response: " + ec.message();
}

// Alternates between parsing what is buffered and reading more, until the message is complete,
// fails, or turns out to be a redirect. A parser handles one message only, so each interim answer
// is followed by a new parser, while buf and its unparsed bytes carry over.
template <class Stream>
asio::awaitable<base::Result<Answer>> ReadAnswer(Stream& stream, bool head, Progress& progress) {
  using Parser = http::response_parser<http::string_body>;
  std::optional<Parser> parser;
  auto fresh = [&] {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxAnswerHeader));
    parser->body_limit(kMaxAnswerBody);
    // Lets one put run on from the head into the body instead of stopping after each part.
    parser->eager(true);
    // The answer to HEAD may declare a length but has no body; without this the parser would wait
    // for one.
    if (head) parser->skip(true);
  };
  fresh();
  beast::flat_buffer buf;
  bool eof = false, any = false;
  // Past the final answer's head, a failure is the body's: the status stands.
  auto failed = [&](std::string why) -> base::Result<Answer> {
    // A status of 0 means no final head has been seen, so there is no answer to keep.
    if (progress.status == 0) return base::NewError(std::move(why));
    return Answer{progress.status, {}, std::move(parser->get().body()), std::move(why)};
  };
  for (;;) {
    if (buf.size() > 0 || eof) {
      beast::error_code pec;
      std::size_t used = 0;
      if (buf.size() > 0) {
        used = parser->put(buf.data(), pec);
        buf.consume(used);
      } else {
        // Tells the parser that the input is over, which completes a body that has no declared
        // length and runs to the close.
        parser->put_eof(pec);
      }
      // Not a failure: the parser just lacks the bytes for its next step, and the loop reads on.
      if (pec == http::error::need_more) pec = {};
      // The body's cap is checked against a declared length as the head ends, before any of it is read.
      if (pec == http::error::body_limit && progress.status == 0) progress.status = parser->get().result_int();
      if (pec == http::error::partial_message) co_return failed("unexpected EOF");
      if (pec) co_return failed(ParseFailure(pec));
      if (parser->is_header_done()) {
        const auto& head_part = parser->get();
        const long status = static_cast<long>(head_part.result_int());
        if (status >= 100 && status < 200 && status != 101) {  // an interim answer: the real one follows
          // With 100 and 200 in one read, the new parser starts on the bytes left in buf before
          // anything more is read.
          fresh();
          continue;
        }
        auto location = head_part[http::field::location];
        // The body of a redirect is not waited for, and progress is left alone. A redirect status
        // without a Location is handled as an ordinary answer.
        if (IsRedirect(status) && !location.empty()) co_return Answer{status, std::string(location), {}, {}};
        // Refreshed on each pass, so the owner of progress can see how far the answer got even if
        // this coroutine never finishes.
        progress.status = status;
        progress.body_bytes = head_part.body().size();
        if (parser->is_done()) co_return Answer{status, {}, std::move(parser->get().body()), {}};
      }
      // The stream ended without a complete message: "EOF" if no read ever succeeded, otherwise
      // "unexpected EOF", as when only an interim answer came.
      if (eof) co_return failed(any ? "unexpected EOF" : "EOF");
      // Parses on only if the last put took something; otherwise the same bytes would be offered
      // again without end.
      if (used > 0 && buf.size() > 0) continue;
    }
    boost::system::error_code ec;
    auto space = buf.prepare(kReadChunk);
    std::size_t n = co_await stream.ReadSome(space.data(), space.size(), ec);
    if (ec == asio::error::eof) {
      // Goes round once more so that the parser sees the end before the result is decided.
      eof = true;
      continue;
    }
    if (ec) co_return failed("read: " + net::SyscallText(ec));
    buf.commit(n);
    any = true;
  }
}

// The whole request is sent before any reading starts, and a failed write returns without looking
// for an answer.
template <class Stream>
asio::awaitable<base::Result<Answer>> Converse(Stream& stream, const std::string& request, bool head, Progress& progress) {
  if (auto ec = co_await stream.Write(request)) co_return base::NewError("write: " + net::SyscallText(ec));
  co_return co_await ReadAnswer(stream, head, progress);
}

}  // namespace

// Other 3xx statuses, such as 300 and 304, count as ordinary answers.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

asio::awaitable<base::Result<Answer>> Exchange(SSL_CTX* ctx, const HopRequest& request, Progress& progress) {
  // Built before dialing, so an invalid request opens no connection.
  auto text = RequestText(request);
  if (!text.ok()) co_return text.error();
  const bool head = request.method == "HEAD";
  progress = Progress{};
  // The overall limit of the request bounds the dial too; it has none of its own here.
  auto socket = co_await net::Dial(request.url.host, request.url.port);
  if (!socket.ok()) co_return socket.error();
  if (!request.url.https()) {
    PlainStream plain(std::move(*socket));
    co_return co_await Converse(plain, *text, head, progress);
  }
  tls::Stream stream(std::move(*socket), ctx, request.url.host);
  if (base::Error err = co_await ClientHandshake(stream, request.url.host, request.url.port)) co_return err;
  auto answer = co_await Converse(stream, *text, head, progress);
  // The answer is held in a local so that the close notify goes out after the last read, on
  // success and failure alike.
  stream.SendCloseNotify();
  co_return answer;
}

}  // namespace ostraclient
