#include "rpc/server.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "rpc/http_front.hpp"
#include "net/listen.hpp"
#include "rpc/read_size.hpp"
#include "runtime/event.hpp"

namespace rpc {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// A request body on the HTTP paths is read and dropped; beyond this the connection is simply closed.
constexpr long long kMaxDiscardedBody = 1 << 20;
// A client that sends calls faster than it reads answers is not read further until it catches up:
// at most this many calls running, and this many answer bytes waiting to be written, per connection.
constexpr int kMaxInflight = 256;
constexpr std::size_t kMaxQueuedBytes = 4u << 20;

awaitable<void> WriteAll(tcp::socket& sock, const std::string& bytes) {
  co_await asio::async_write(sock, asio::buffer(bytes), kNoThrow);
}

// One RPC stream. Everything that touches the socket, the encoder or the write queue runs on the
// connection's strand; calls themselves run on the plain executor, so they proceed in parallel.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket sock, const Server& server, std::shared_ptr<runtime::MemoryBudget> budget)
      : base_ex_(sock.get_executor()),
        strand_(asio::make_strand(base_ex_)),
        sock_(std::move(sock)),
        reader_(server.services(), server.options().max_message_bytes),
        server_(server),
        opts_(server.options()),
        budget_(std::move(budget)),
        charge_(*budget_) {}

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // The HTTP front: plain requests answered, a CONNECT on the RPC path turns the connection into an
  // RPC stream (Serve). Returns when the connection is done.
  awaitable<void> Run();

 private:
  // Reads requests until the stream ends; returns once every started call has been answered or the
  // socket has failed.
  awaitable<void> Serve(std::string in);
  // Reads more bytes onto the end of `in` (its growth charged to the budget); false when the
  // connection cannot be read further (hang-up, closed by the watchdog, budget exhausted).
  awaitable<bool> ReadMore(std::string& in, std::size_t want);
  // The watchdog: closes the socket when it fires. Only one deadline is armed at a time.
  void Arm(std::chrono::milliseconds after);
  void Disarm();
  // Arms the idle deadline when the stream has just gone idle (no call running, no answer waiting),
  // disarms it when it no longer is.
  void WatchIdle();
  awaitable<void> RunCall(std::unique_ptr<PendingCall> call, Response header);
  awaitable<void> Deliver(std::unique_ptr<PendingCall> call, Response header);
  void Queue(const Response& header, PendingCall* call);
  awaitable<void> Flush();
  void MaybeClose();

  asio::any_io_executor base_ex_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::socket sock_;
  RequestReader reader_;
  base::gob::Encoder enc_;
  std::string out_;
  bool Backlogged() const { return inflight_ >= kMaxInflight || out_.size() >= kMaxQueuedBytes; }
  void Unblock() {
    if (!Backlogged()) unblocked_.Set();
  }

  bool writing_ = false, reading_done_ = false, broken_ = false;
  int inflight_ = 0;
  runtime::Event unblocked_;  // the reader waits on it while Backlogged()
  const Server& server_;  // for the debug page, before the stream starts
  const ServerOptions opts_;
  std::shared_ptr<runtime::MemoryBudget> budget_;  // the server's, which the connection may outlive
  runtime::BudgetCharge charge_;
  asio::steady_timer watchdog_{strand_};
  std::uint64_t watch_gen_ = 0;  // a fired wait of an earlier arming does nothing
  bool idle_armed_ = false;
};

void Conn::Arm(std::chrono::milliseconds after) {
  const std::uint64_t gen = ++watch_gen_;
  watchdog_.expires_after(after);
  watchdog_.async_wait([weak = weak_from_this(), gen](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || gen != self->watch_gen_) return;
    boost::system::error_code ignored;
    self->sock_.close(ignored);  // wakes the reader, which then ends the connection
  });
}

void Conn::Disarm() {
  ++watch_gen_;
  watchdog_.cancel();
  idle_armed_ = false;
}

void Conn::WatchIdle() {
  const bool idle = inflight_ == 0 && !writing_ && out_.empty() && !reading_done_;
  if (idle && !idle_armed_) {
    Arm(opts_.idle_timeout);
    idle_armed_ = true;
  } else if (!idle && idle_armed_) {
    Disarm();
  }
}

awaitable<bool> Conn::ReadMore(std::string& in, std::size_t want) {
  const std::size_t old = in.size();
  if (old + want > in.capacity()) {
    // The whole capacity is charged, before it is taken: it is what a message being read can come to
    // occupy. While the buffer moves, the old one and the new one are both there.
    // Doubling, but never past what the largest message needs.
    const std::size_t next = std::max(old + want, std::min(2 * in.capacity(), opts_.max_message_bytes + kMaxRead));
    if (!charge_.HoldAtLeast(in.capacity() + next)) {
      std::string().swap(in);
      charge_.Release();
      co_return false;
    }
    in.reserve(next);
    charge_.LowerTo(in.capacity());
  }
  in.resize(old + want);
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(in.data() + old, want), kNoThrow);
  in.resize(old + n);
  co_return !ec;  // a hang-up, clean or mid-message: either way nothing more can be read
}

awaitable<void> Conn::Serve(std::string in) {
  auto self = shared_from_this();
  bool end = false;
  WatchIdle();
  while (!end && !broken_) {
    while (Backlogged() && !broken_) {
      unblocked_.Reset();
      co_await unblocked_.Wait();
    }
    auto step = reader_.Next(in);
    in.erase(0, step.consumed);
    switch (step.kind) {
      case RequestReader::Step::kNeedMore:
        if (!co_await ReadMore(in, ReadSize(in.size()))) end = true;
        break;
      case RequestReader::Step::kCall:
        step.method->CountCall();
        ++inflight_;
        WatchIdle();
        // A large message's buffer goes back to the budget once nothing of the next one is in it.
        if (in.empty() && in.capacity() > kMaxRead) {
          std::string().swap(in);
          charge_.Release();
        }
        asio::co_spawn(strand_, RunCall(std::move(step.call), std::move(step.header)), asio::detached);
        break;
      case RequestReader::Step::kErrorReply:
        Queue(step.header, nullptr);
        if (!writing_) co_await Flush();
        end = step.end_after;
        break;
      case RequestReader::Step::kEnd:
        end = true;
        break;
    }
  }
  reading_done_ = true;
  Disarm();
  std::string().swap(in);
  charge_.Release();
  MaybeClose();
}

awaitable<void> Conn::RunCall(std::unique_ptr<PendingCall> call, Response header) {
  auto self = shared_from_this();
  // The call's own work runs off the strand; only its answer comes back to it.
  co_await asio::co_spawn(
      base_ex_,
      [](PendingCall* c, Response* h) -> awaitable<void> { h->Error = co_await c->Run(); }(call.get(), &header),
      asio::use_awaitable);
  co_await Deliver(std::move(call), std::move(header));
}

awaitable<void> Conn::Deliver(std::unique_ptr<PendingCall> call, Response header) {
  --inflight_;
  Unblock();
  if (!broken_) {
    Queue(header, header.Error.empty() ? call.get() : nullptr);
    if (!writing_) co_await Flush();
  }
  WatchIdle();
  MaybeClose();
}

void Conn::Queue(const Response& header, PendingCall* call) {
  enc_.Encode(header, out_);
  if (call) call->EncodeReply(enc_, out_);
  else enc_.Encode(InvalidRequest{}, out_);
}

awaitable<void> Conn::Flush() {
  auto self = shared_from_this();
  writing_ = true;
  while (!out_.empty() && !broken_) {
    std::string chunk;
    chunk.swap(out_);
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(chunk), kNoThrow);
    Unblock();
    if (ec) {
      broken_ = true;
      out_.clear();
      boost::system::error_code ignored;
      sock_.close(ignored);  // also wakes the reader
    }
  }
  writing_ = false;
  unblocked_.Set();
  WatchIdle();
  MaybeClose();
}

void Conn::MaybeClose() {
  if (reading_done_ && inflight_ == 0 && !writing_ && sock_.is_open()) {
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
  }
}

}  // namespace

awaitable<void> Conn::Run() {
  auto self = shared_from_this();
  boost::system::error_code ignored;
  std::string in;
  Arm(opts_.head_timeout);
  for (;;) {
    auto head = http::ParseRequestHead(in);
    if (head.kind == http::RequestHead::kNeedMore) {
      if (!co_await ReadMore(in, 4096)) break;
      continue;
    }
    if (head.kind == http::RequestHead::kBad) {
      co_await WriteAll(sock_, head.bad_answer);
      break;
    }
    in.erase(0, head.head_len);
    if (head.path == kDefaultRPCPath && head.method == "CONNECT") {
      Disarm();
      co_await WriteAll(sock_, http::ConnectedAnswer());
      // Whatever followed the blank line is already the start of the gob stream.
      co_await Serve(std::move(in));
      co_return;
    }
    std::string answer;
    if (head.path == kDefaultRPCPath) answer = http::MustConnectAnswer(head.minor, http::HttpDate());
    else if (head.path == kDefaultDebugPath) answer = http::HtmlAnswer(head.minor, http::HttpDate(), server_.DebugPage());
    else answer = http::NotFoundAnswer(head.minor, http::HttpDate());
    co_await WriteAll(sock_, answer);
    if (head.close || head.method == "CONNECT" || head.content_length > kMaxDiscardedBody) break;
    // Keep-alive: drop the request's body, then read the next request.
    long long body = head.content_length;
    bool readable = true;
    while (body > 0 && readable) {
      if (in.empty()) readable = co_await ReadMore(in, 4096);
      const auto take = std::min<long long>(body, static_cast<long long>(in.size()));
      in.erase(0, static_cast<std::size_t>(take));
      body -= take;
    }
    if (!readable) break;
    Arm(opts_.head_timeout);  // the next request's head
  }
  Disarm();
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
}


Server::Server(ServerOptions opts)
    : opts_(opts),
      services_mu_(std::make_unique<std::mutex>()),
      services_(std::make_shared<ServiceMap>()),
      budget_(std::make_shared<runtime::MemoryBudget>(opts.read_budget_bytes)) {}

base::Error Server::Register(Service svc) {
  std::lock_guard lock(*services_mu_);
  if (svc.name().empty()) return base::NewError("rpc.Register: no service name for type " + svc.name());
  if (svc.methods().empty())
    return base::NewError("rpc.Register: type " + svc.name() + " has no exported methods of suitable type");
  if (services_->count(svc.name())) return base::NewError("rpc: service already defined: " + svc.name());
  auto next = std::make_shared<ServiceMap>(*services_);
  std::string name = svc.name();
  next->emplace(std::move(name), std::move(svc));
  services_ = std::move(next);
  return nullptr;
}

std::shared_ptr<const ServiceMap> Server::services() const {
  std::lock_guard lock(*services_mu_);
  return services_;
}

std::string Server::DebugPage() const {
  auto services = this->services();
  std::string page = "<html>\n\t<body>\n\t<title>Services</title>\n\t";
  for (const auto& [name, svc] : *services) {
    page += "\n\t<hr>\n\tService " + http::HtmlEscape(name) +
            "\n\t<hr>\n\t\t<table>\n\t\t<th align=center>Method</th><th align=center>Calls</th>\n\t\t";
    for (const auto& [mname, m] : svc.methods()) {
      page += "\n\t\t\t<tr>\n\t\t\t<td align=left font=fixed>" +
              http::HtmlEscape(mname + "(" + m->arg_type() + ", " + m->reply_type() + ") error") +
              "</td>\n\t\t\t<td align=center>" + std::to_string(m->calls()) + "</td>\n\t\t\t</tr>\n\t\t";
    }
    page += "\n\t\t</table>\n\t";
  }
  page += "\n\t</body>\n\t</html>";
  return page;
}

awaitable<void> Server::ServeConn(tcp::socket sock) {
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Conn>(std::move(sock), *this, budget_);
  co_await asio::co_spawn(conn->strand(), conn->Run(), asio::use_awaitable);
}

awaitable<void> Server::Accept(tcp::acceptor& acceptor) {
  net::AcceptOptions options;
  // Each connection makes its own strand; its calls run on the loop beneath it, in parallel.
  options.connection_executor = [ex = acceptor.get_executor()] { return ex; };
  co_await net::AcceptLoop(acceptor, [this](tcp::socket sock) {
    auto ex = sock.get_executor();
    asio::co_spawn(ex, ServeConn(std::move(sock)), asio::detached);
  }, std::move(options));
}

}  // namespace rpc
