/*
 * Opens a TCP connection, turns it into a gob stream with a CONNECT exchange, and supplies the
 * socket steps on which the header's Receive and Call templates are built. Received bytes are
 * appended to one buffer in Conn; the decoder reads from its front and what it consumed is erased,
 * so leftovers serve the next decode. Nothing here locks that buffer, the codecs or the sequence
 * number, hence one call at a time. Moving a Client moves only the pointer to Conn, and a
 * moved-from client may only be closed, queried, assigned to or destroyed.
 */
#include "rpc/client.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/dial.hpp"
#include "rpc/http_front.hpp"
#include "rpc/read_size.hpp"
#include "runtime/memory_budget.hpp"

namespace rpc {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Errors arrive as values beside the byte count, so a coroutine can still trim its buffer after a
// failed read.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

base::Error NewServerError(std::string text) { return base::NewTypedError(std::move(text), "rpc.ServerError"); }

struct Client::Conn {
  // `ends` is built from the member `sock`, not the moved-from parameter, so `sock` must stay
  // declared before it.
  Conn(tcp::socket s, runtime::MemoryBudget& replies)
      : sock(std::move(s)), charge(replies), ends(net::ConnText(sock)), dec(kMaxMessageBytes) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  tcp::socket sock;
  runtime::BudgetCharge charge;  // of the reply budget, held until the connection is gone
  std::string ends;  // "local->remote", for error texts
  std::string in;  // received, not yet decoded
  base::gob::Encoder enc;
  base::gob::Decoder dec;
  std::uint64_t seq = 0;
  bool shut = false;
};

Client::Client(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() { Close(); }

void Client::Close() {
  // Null after a move; the destructor comes through here too. Closing twice is harmless because
  // socket errors are dropped.
  if (!c_) return;
  c_->shut = true;
  boost::system::error_code ignored;
  c_->sock.shutdown(tcp::socket::shutdown_both, ignored);
  c_->sock.close(ignored);
}

bool Client::IsOpen() const { return c_ && !c_->shut && c_->sock.is_open(); }
base::gob::Encoder& Client::encoder() { return c_->enc; }
base::gob::Decoder& Client::decoder() { return c_->dec; }
std::string& Client::inbuf() { return c_->in; }
// Starts at 0 and advances even if the call then fails to go out; Call uses it to recognise its
// own reply.
std::uint64_t Client::NextSeq() { return c_->seq++; }

base::Error Client::Fail(base::Error err) {
  Close();
  return err;
}

awaitable<base::Error> Client::ReadMore() {
  std::string& in = c_->in;
  const std::size_t old = in.size();
  // With nothing buffered this asks for 4096 bytes; with 10000 buffered it asks for 10000 more, so
  // the budget must cover 20000.
  const std::size_t want = ReadSize(old);
  // Charged before the buffer grows, so a refusal leaves the buffer as it was.
  if (!c_->charge.HoldAtLeast(old + want)) co_return base::NewError("rpc: too many replies in memory");
  in.resize(old + want);
  auto [ec, n] = co_await c_->sock.async_read_some(asio::buffer(in.data() + old, want), kNoThrow);
  in.resize(old + n);
  if (!ec) co_return nullptr;
  // A peer that hangs up mid-stream leaves the call without its reply: Go's io.ErrUnexpectedEOF.
  if (ec == asio::error::eof) co_return base::NewError("unexpected EOF");
  co_return net::ConnIOError("read", c_->ends, ec);
}

awaitable<base::Error> Client::Skip() {
  for (;;) {
    auto r = c_->dec.Skip(std::string_view(c_->in));
    // Erased whatever the status: the decoder has taken these bytes and must not be given them
    // again after ReadMore.
    c_->in.erase(0, r.consumed);
    if (r.status == base::gob::Status::kDone) co_return nullptr;
    if (r.status == base::gob::Status::kError) co_return r.error;
    if (auto err = co_await ReadMore()) co_return err;
  }
}

awaitable<base::Error> Client::Send(const std::string& bytes) {
  // The buffer only refers to `bytes`, so the caller's string must live until the write has
  // finished.
  auto [ec, n] = co_await asio::async_write(c_->sock, asio::buffer(bytes), kNoThrow);
  if (ec) co_return net::ConnIOError("write", c_->ends, ec);
  co_return nullptr;
}

awaitable<base::Result<Client>> Client::DialHTTP(runtime::MemoryBudget& replies, std::string host, std::uint16_t port,
                                                 net::HostsCache* hosts, std::string_view path) {
  const std::string address = host + ":" + std::to_string(port);

  auto dialed = co_await net::Dial(host, port, std::chrono::milliseconds(0), hosts);
  if (!dialed.ok()) co_return dialed.error();
  auto conn = std::make_unique<Conn>(std::move(*dialed), replies);
  const std::string hello = http::ConnectRequest(path);
  auto [wec, wn] = co_await asio::async_write(conn->sock, asio::buffer(hello), kNoThrow);
  // Used for failures after the dial, which get the "dial-http" prefix; an error from the dial
  // itself is returned unchanged.
  auto refused = [&](std::string why) {
    boost::system::error_code ignored;
    conn->sock.close(ignored);
    return base::NewError("dial-http tcp " + address + ": " + why);
  };
  if (wec) co_return refused(net::ConnIOError("write", conn->ends, wec)->Error());

  // Nothing else may go out before the answer: a Go server drops bytes that arrive with the CONNECT.
  for (;;) {
    bool at_eof = false;
    std::string& in = conn->in;
    // Reading stops once more than 65536 bytes are held, so `in` peaks at 66560. The loop still
    // ends, because above that limit or at end of stream the parser no longer answers kNeedMore.
    if (in.size() <= http::kMaxHeadBytes) {
      const std::size_t old = in.size();
      in.resize(old + 1024);
      auto [rec2, n] = co_await conn->sock.async_read_some(asio::buffer(in.data() + old, 1024), kNoThrow);
      in.resize(old + n);
      // Left to the parser, which words an incomplete head as "unexpected EOF".
      if (rec2 == asio::error::eof) at_eof = true;
      else if (rec2) co_return refused(net::ConnIOError("read", conn->ends, rec2)->Error());
    }
    auto answer = http::ParseConnectAnswer(in, at_eof);
    if (answer.kind == http::ConnectAnswer::kRefused) co_return refused(answer.error);
    if (answer.kind == http::ConnectAnswer::kConnected) {
      in.erase(0, answer.head_len);  // anything after the head already belongs to the gob stream
      co_return Client(std::move(conn));
    }
  }
}

}  // namespace rpc
