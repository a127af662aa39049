/*
 * Keeps one ZooKeeper session going over successive connections and pairs replies with the calls
 * that wait for them. An operation encodes its body and hops to the strand, where the call is sent
 * at once or queued until a connection exists. Connect does the handshake, replays authentications
 * and watches, flushes the queue and starts a read, a write and a ping coroutine. The strand lets
 * these loops share the client's state without locks, and the generation number they carry tells
 * them when their connection is over. The first to notice a failure goes through Lost, which fails
 * the calls in flight and starts Reconnect.
 */
#include "zk/client.hpp"

#include <openssl/evp.h>

#include <deque>
#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/event.hpp"
#include "runtime/runtime.hpp"

namespace zk {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Strand = runtime::Strand;
using SteadyClock = std::chrono::steady_clock;

std::string ZkError::Error() const {
  switch (code_) {
    case Code::kOk: return "zk: no error";
    case Code::kSystemError: return "zk: system error";
    case Code::kConnectionLoss: return "zk: connection closed";
    case Code::kMarshallingError: return "zk: marshalling error";
    case Code::kBadArguments: return "zk: invalid arguments";
    case Code::kNoNode: return "zk: node does not exist";
    case Code::kNoAuth: return "zk: not authenticated";
    case Code::kBadVersion: return "zk: version conflict";
    case Code::kNoChildrenForEphemerals: return "zk: ephemeral nodes may not have children";
    case Code::kNodeExists: return "zk: node already exists";
    case Code::kNotEmpty: return "zk: node has children";
    case Code::kSessionExpired: return "zk: session has been expired by the server";
    case Code::kInvalidAcl: return "zk: invalid ACL specified";
    case Code::kAuthFailed: return "zk: client authentication failed";
    case Code::kClosing: return "zk: zookeeper is closing";
    case Code::kSessionMoved: return "zk: session moved to another server, so operation is ignored";
    case Code::kNoServer: return "zk: could not connect to a server";
  }
  // Handle casts the server's error number straight to Code, so values outside the enum do arrive;
  // -6, for instance, gives "zk: unknown error code -6".
  return "zk: unknown error code " + std::to_string(static_cast<int>(code_));
}

base::Error MakeError(Code code) { return std::make_shared<const ZkError>(code); }

Code CodeOf(const base::Error& err) {
  // The cast yields null both for a null error and for one of another type, such as a dialer's own
  // error, so neither is mistaken for a protocol code.
  auto* z = dynamic_cast<const ZkError*>(err.get());
  return z ? z->code() : Code::kOk;
}

std::vector<ACL> DigestACL(std::int32_t perms, std::string_view user, std::string_view password) {
  std::string clear = std::string(user) + ":" + std::string(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(clear.data(), clear.size(), md, &md_len, EVP_sha1(), nullptr);
  // Base64 turns every 3 bytes, or part of 3, into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence the + 1. A SHA-1 digest of 20 bytes becomes 4 * 7 = 28 characters; the
  // returned n leaves out the NUL.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(md_len));
  return {ACL{perms, "digest", std::string(user) + ":" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n))}};
}

base::Error SplitHostPort(const std::string& address, std::string& host, std::uint16_t& port) {
  auto missing = [&] { return base::NewError("address " + address + ": missing port in address"); };
  // The last colon is the separator, so the colons inside a bracketed IPv6 address stay in the
  // host: "[::1]:2181" gives host "::1" and port 2181.
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return missing();
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string p = address.substr(colon + 1);
  unsigned long v = 0;
  // The order of these tests matters: std::stoul runs only on one to five digits, so it can
  // neither throw nor overflow. "65536" passes the digit tests and is then refused by the range
  // check. On this error host has already been written, while port is untouched.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      (v = std::stoul(p)) > 65535)
    return base::NewError("address " + address + ": invalid port");
  port = static_cast<std::uint16_t>(v);
  return {};
}

namespace {

// The event is stored as well as signalled, so a Wait that starts after Fire still gets it, and
// several waiters each receive a copy. Both sides touch event_ on the strand, which is the
// client's own.
class WatchImpl final : public Watch, public std::enable_shared_from_this<WatchImpl> {
 public:
  explicit WatchImpl(Strand strand) : strand_(strand) {}

  awaitable<Event> Wait() override {
    co_return co_await asio::co_spawn(strand_, WaitOnStrand(shared_from_this()), use_awaitable);
  }

  // On the strand: the first call decides the event.
  void Fire(Event e) {
    if (event_) return;
    event_ = std::move(e);
    fired_.Set();
  }

 private:
  // Holding self by value keeps the watch alive in the coroutine's frame, even after the client
  // has removed it from watches_ and the caller has let go of it.
  static awaitable<Event> WaitOnStrand(std::shared_ptr<WatchImpl> self) {
    while (!self->event_) co_await self->fired_.Wait();
    co_return *self->event_;
  }

  Strand strand_;
  runtime::Event fired_;
  std::optional<Event> event_;
};

// One request from submission to answer, shared between the submitting coroutine and whichever
// queue holds it. An xid of 0 means it was not sent yet; Send gives it a nonzero one. The
// submitter reads err and reply only once done is set.
struct Call {
  jute::Op op{};
  jute::Writer body;
  std::int32_t xid = 0;
  bool done = false;
  Code err = Code::kOk;
  std::string reply;  // the reply after its header
  std::string watch_path;
  std::shared_ptr<WatchImpl> watch;  // registered when the reply succeeds
  runtime::Event answered;

  // A reply, a timer and a dropped connection can all try to finish the same call. The first one
  // wins and later attempts change nothing, so none of them has to check beforehand.
  void Complete(Code e, std::string r = {}) {
    if (done) return;
    done = true;
    err = e;
    reply = std::move(r);
    answered.Set();
  }
};

// Frames from one connection: a 4-byte length, then that many bytes.
class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  awaitable<base::Result<std::string>> Next() {
    static constexpr std::size_t kMaxFrame = 64u << 20;  // far above any node (1 MiB) or reply
    for (;;) {
      // The buffer is examined before reading, because one read can bring several frames or only
      // part of one. With a length of 15 a frame needs 19 buffered bytes; if 30 are there, 19 are
      // removed and 11 stay for the next call.
      if (buf_.size() >= 4) {
        jute::Reader r(std::string_view(buf_).substr(0, 4));
        // Read as unsigned, a negative length turns into a huge one and fails the limit below: -1
        // becomes 4294967295.
        auto len = static_cast<std::uint32_t>(r.Int());
        if (len > kMaxFrame) co_return MakeError(Code::kMarshallingError);
        if (buf_.size() - 4 >= len) {
          std::string frame = buf_.substr(4, len);
          buf_.erase(0, 4 + len);
          co_return frame;
        }
      }
      char piece[16384];
      boost::system::error_code ec;
      std::size_t n = co_await conn_->ReadSome(piece, sizeof piece, ec);
      // End of stream and a read error both show up as zero bytes and end the same way, so ec is
      // not consulted.
      if (n == 0) co_return MakeError(Code::kConnectionLoss);
      buf_.append(piece, n);
    }
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::string buf_;
};

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(runtime::Runtime& rt, Options options)
      : rt_(rt), options_(std::move(options)), strand_(rt.loop().MakeStrand()) {}

  // Makes a single pass over the servers, without the pause and repetition of Reconnect, so that
  // Open can report a failure. On success the loops started by Connect hold their own references
  // to the client.
  awaitable<base::Error> OpenOnStrand() {
    base::Error last = MakeError(Code::kNoServer);
    for (std::size_t i = 0; i < options_.servers.size(); ++i) {
      last = co_await Connect(i);
      if (!last) co_return base::Error{};
    }
    closed_ = true;
    co_return last;
  }

  awaitable<base::Error> AddAuth(std::string scheme, std::string auth) override {
    co_return co_await OnStrand(AddAuthOnStrand(shared_from_this(), std::move(scheme), std::move(auth)));
  }

  awaitable<base::Result<bool>> Exists(std::string path) override {
    auto call = std::make_shared<Call>();
    call->op = jute::Op::kExists;
    jute::WritePathWatch(call->body, path, false);
    co_await Submit(call);
    // A missing node is an answer to this question, not a failure, so it becomes false; other
    // nonzero codes are returned as errors.
    if (call->err == Code::kNoNode) co_return false;
    if (call->err != Code::kOk) co_return MakeError(call->err);
    co_return true;
  }

  awaitable<base::Result<std::string>> Create(std::string path, std::string data, std::int32_t flags,
                                              std::vector<ACL> acl) override {
    std::vector<jute::ACL> wire;
    for (auto& a : acl) wire.push_back({a.perms, {a.scheme, a.id}});
    auto call = std::make_shared<Call>();
    call->op = jute::Op::kCreate;
    jute::WriteCreate(call->body, path, data, wire, flags);
    co_await Submit(call);
    if (call->err != Code::kOk) co_return MakeError(call->err);
    // The reply holds the path the server really used, which differs from the requested one when
    // ZooKeeper appends a sequence number. It must be returned in place of path.
    jute::Reader r(call->reply);
    std::string created = r.String();
    if (r.failed()) co_return MakeError(Code::kMarshallingError);
    co_return created;
  }

  awaitable<base::Result<DataResult>> Get(std::string path) override { return GetData(std::move(path), false); }
  awaitable<base::Result<DataResult>> GetW(std::string path) override { return GetData(std::move(path), true); }

  awaitable<void> Close() override { co_await OnStrand(CloseOnStrand(shared_from_this())); }
  awaitable<std::int64_t> SessionId() override { co_return co_await OnStrand(SessionIdOnStrand(shared_from_this())); }
  awaitable<int> SessionsOpened() override { co_return co_await OnStrand(SessionsOnStrand(shared_from_this())); }

  Strand strand() const { return strand_; }

 private:
  // Runs `op` on the strand; the caller resumes on its own executor. (Coroutines are handed over as
  // awaitables of static functions: GCC 12 destroys the captures of a lambda coroutine twice.)
  template <class T>
  awaitable<T> OnStrand(awaitable<T> op) {
    return asio::co_spawn(strand_, std::move(op), use_awaitable);
  }

  static awaitable<base::Error> AddAuthOnStrand(std::shared_ptr<ClientImpl> self, std::string scheme, std::string auth) {
    if (self->closed_) co_return MakeError(Code::kClosing);
    // Recorded before anything is sent, so Connect presents it on later connections even if this
    // attempt ends in a connection loss.
    self->auths_.emplace_back(scheme, auth);
    if (!self->connected_) co_return base::Error{};  // presented when the connection is back
    auto call = std::make_shared<Call>();
    // Authentication packets share one fixed xid, so their replies can only be matched by
    // position. The waiter must be pushed in the same order as its frame, with no suspension
    // between the two.
    self->auth_waiters_.push_back(call);
    jute::Writer w;
    jute::WriteAuth(w, scheme, auth);
    self->Enqueue(jute::RequestFrame(jute::kAuthXid, jute::Op::kAuth, w));
    while (!call->done) co_await call->answered.Wait();
    co_return call->err == Code::kOk ? base::Error{} : MakeError(call->err);
  }
  static awaitable<std::int64_t> SessionIdOnStrand(std::shared_ptr<ClientImpl> self) { co_return self->session_id_; }
  static awaitable<int> SessionsOnStrand(std::shared_ptr<ClientImpl> self) { co_return self->sessions_opened_; }

  awaitable<base::Result<DataResult>> GetData(std::string path, bool watch) {
    auto call = std::make_shared<Call>();
    call->op = jute::Op::kGetData;
    jute::WritePathWatch(call->body, path, watch);
    if (watch) {
      // The watch travels with the call and is not yet in watches_: Handle registers it when the
      // reply reports success. If the node does not exist the watch is simply dropped with the
      // call.
      call->watch_path = path;
      call->watch = std::make_shared<WatchImpl>(strand_);
    }
    co_await Submit(call);
    if (call->err != Code::kOk) co_return MakeError(call->err);
    jute::Reader r(call->reply);
    DataResult out;
    // The wire order is the data first, then the stat, so these two reads cannot be swapped.
    out.data = r.Buffer();
    out.stat.Read(r);
    if (r.failed()) co_return MakeError(Code::kMarshallingError);
    // Null for a plain Get. For GetW the watch may already have fired by the time the caller sees
    // it; the stored event is then returned by the first Wait.
    out.watch = call->watch;
    co_return out;
  }

  // Sends the call now, or when the connection is back; resumes when it has its answer.
  awaitable<void> Submit(std::shared_ptr<Call> call) { co_await OnStrand(SubmitOnStrand(shared_from_this(), call)); }

  static awaitable<void> SubmitOnStrand(std::shared_ptr<ClientImpl> self, std::shared_ptr<Call> call) {
    if (self->closed_) {
      call->Complete(Code::kClosing);
      co_return;
    }
    if (self->connected_) {
      self->Send(call);
      while (!call->done) co_await call->answered.Wait();
      co_return;
    }
    // A request waits for the connection no longer than the session would outlive it: a caller
    // (the logger's first line, say) must not hang on an ensemble that is down.
    self->queued_.push_back(call);
    asio::steady_timer bound(self->strand_);
    bound.expires_after(self->options_.session_timeout);
    bound.async_wait([self, call](boost::system::error_code ec) {
      // Cancellation sets ec, and a nonzero xid says that Connect has sent the call in the
      // meantime. From then on this timer no longer applies: the call ends with its reply or with
      // its connection.
      if (ec || call->done || call->xid != 0) return;
      // It must leave the queue before it is failed; otherwise the next Connect would send a
      // request whose caller has already been told it was lost.
      std::erase(self->queued_, call);
      call->Complete(Code::kConnectionLoss);
    });
    while (!call->done) co_await call->answered.Wait();
    bound.cancel();
  }

  void Send(const std::shared_ptr<Call>& call) {
    call->xid = next_xid_++;
    if (next_xid_ <= 0) next_xid_ = 1;  // the negative ids are the client's own packets
    // pending_ must follow the order of the frames in outbox_, since Handle accepts a reply only
    // for the call at its front. Both are appended here without a suspension in between.
    pending_.push_back(call);
    Enqueue(jute::RequestFrame(call->xid, call->op, call->body));
  }

  void Enqueue(std::string frame) {
    outbox_.push_back(std::move(frame));
    outbox_ready_.Set();
  }

  // Dials server `index` and opens (or resumes) the session over it. On success the connection's
  // reader, writer and pinger run, and whatever waited for a connection is sent.
  awaitable<base::Error> Connect(std::size_t index) {
    const std::string& server = options_.servers[index];
    auto dialed = co_await options_.dialer("tcp", server, options_.connect_timeout);
    if (!dialed) co_return dialed.error();
    std::shared_ptr<Conn> conn = std::move(dialed.value());

    jute::ConnectRequest req;
    // The handshake offers the last transaction seen and the current session id; an id of 0 asks
    // for a new session.
    req.last_zxid_seen = last_zxid_;
    req.timeout_ms = static_cast<std::int32_t>(options_.session_timeout.count());
    req.session_id = session_id_;
    req.passwd = passwd_;
    // The whole exchange is bounded: a server that accepts and never answers must not hold us.
    asio::steady_timer deadline(strand_);
    deadline.expires_after(options_.connect_timeout);
    deadline.async_wait([conn](boost::system::error_code ec) {
      if (!ec) conn->Abort();
    });
    if (boost::system::error_code ec = co_await conn->Write(req.Framed())) {
      conn->Abort();
      co_return MakeError(Code::kConnectionLoss);
    }
    // The same reader later goes to ReadLoop. Bytes that arrived behind the handshake reply are in
    // its buffer, and a fresh reader would lose them.
    auto reader = std::make_shared<FrameReader>(conn);
    auto first = co_await reader->Next();
    deadline.cancel();
    if (!first) {
      conn->Abort();
      co_return first.error();
    }
    jute::ConnectResponse resp;
    if (!resp.Decode(*first)) {
      conn->Abort();
      co_return MakeError(Code::kMarshallingError);
    }
    if (resp.timeout_ms <= 0) {
      // The server no longer knows the session: the next attempt opens a new one.
      conn->Abort();
      session_id_ = 0;
      passwd_.assign(16, '\0');
      co_return MakeError(Code::kSessionExpired);
    }
    if (closed_) {  // closed while this dial was under way
      conn->Abort();
      co_return MakeError(Code::kClosing);
    }
    // A resumed session comes back with the same id and is not counted. Going from id 0 to 7
    // counts one, reconnecting as 7 counts none, and getting 9 after an expiry counts another.
    if (resp.session_id != session_id_) ++sessions_opened_;
    session_id_ = resp.session_id;
    passwd_ = resp.passwd;
    negotiated_timeout_ = std::chrono::milliseconds(resp.timeout_ms);
    conn_ = conn;
    connected_ = true;
    server_index_ = index;
    const std::uint64_t gen = ++gen_;
    // Starts the silence measurement afresh; with the old value PingLoop could count the time
    // spent disconnected and give up on the new connection at its first tick.
    last_recv_ = SteadyClock::now();
    outbox_.clear();

    // In order, ahead of anything else: the server applies them before the requests that follow.
    for (const auto& [scheme, auth] : auths_) {
      jute::Writer w;
      jute::WriteAuth(w, scheme, auth);
      // The server answers these packets too. The null entry takes up that reply, so it is not
      // handed to a later AddAuth call.
      auth_waiters_.push_back(nullptr);
      Enqueue(jute::RequestFrame(jute::kAuthXid, jute::Op::kAuth, w));
    }
    // The zxid lets the server report changes made after it, including those missed while
    // disconnected. A path with two watches is listed once, and one notification fires both.
    if (!watches_.empty()) {
      std::vector<std::string> paths;
      for (const auto& [path, list] : watches_) paths.push_back(path);
      jute::Writer w;
      jute::WriteSetWatches(w, last_zxid_, paths);
      Enqueue(jute::RequestFrame(jute::kSetWatchesXid, jute::Op::kSetWatches, w));
    }
    auto waiting = std::move(queued_);
    queued_.clear();
    // Send assigns the xid that tells the timer in SubmitOnStrand to leave the call alone.
    for (auto& call : waiting) Send(call);

    auto self = shared_from_this();
    asio::co_spawn(strand_, ReadLoop(self, gen, reader), asio::detached);
    asio::co_spawn(strand_, WriteLoop(self, gen, conn), asio::detached);
    asio::co_spawn(strand_, PingLoop(self, gen), asio::detached);
    co_return base::Error{};
  }

  static awaitable<void> ReadLoop(std::shared_ptr<ClientImpl> self, std::uint64_t gen, std::shared_ptr<FrameReader> reader) {
    for (;;) {
      auto frame = co_await reader->Next();
      // The read may have been pending while the connection was replaced. Checking before the
      // frame is used keeps an old connection's data away from the new one's pending_ and
      // last_recv_.
      if (gen != self->gen_) co_return;
      if (!frame) {
        self->Lost(gen);
        co_return;
      }
      self->last_recv_ = SteadyClock::now();
      if (!self->Handle(*frame)) {
        self->Lost(gen);
        co_return;
      }
    }
  }

  static awaitable<void> WriteLoop(std::shared_ptr<ClientImpl> self, std::uint64_t gen, std::shared_ptr<Conn> conn) {
    for (;;) {
      while (gen == self->gen_ && self->outbox_.empty()) {
        // No suspension lies between finding outbox_ empty and starting to wait, so resetting the
        // event here cannot wipe out the signal of a frame queued in the meantime.
        self->outbox_ready_.Reset();
        co_await self->outbox_ready_.Wait();
      }
      if (gen != self->gen_) co_return;
      // The frame is moved out before the write because DropConnection may clear outbox_ while the
      // write is suspended; a reference to the front would then dangle.
      std::string frame = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      boost::system::error_code ec = co_await conn->Write(frame);
      if (ec) {
        self->Lost(gen);
        co_return;
      }
    }
  }

  // Pings at a third of the session timeout; a connection silent for two thirds of it is dead.
  static awaitable<void> PingLoop(std::shared_ptr<ClientImpl> self, std::uint64_t gen) {
    asio::steady_timer t(self->strand_);
    // Based on the timeout the server granted, not the one requested. With 1000 ms the ping
    // interval is 333 ms and the silence limit 666 ms, and silence is only noticed at a tick.
    const auto interval = self->negotiated_timeout_ / 3;
    const auto silent_limit = self->negotiated_timeout_ * 2 / 3;
    for (;;) {
      t.expires_after(interval);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      if (gen != self->gen_) co_return;
      if (SteadyClock::now() - self->last_recv_ > silent_limit) {
        self->Lost(gen);
        co_return;
      }
      self->Enqueue(jute::RequestFrame(jute::kPingXid, jute::Op::kPing, jute::Writer{}));
    }
  }

  // One frame from the server; false when it breaks the protocol.
  bool Handle(const std::string& frame) {
    jute::Reader r(frame);
    // Braces evaluate their elements from left to right, so the fields are read in wire order:
    // xid, zxid, error.
    jute::ReplyHeader h{r.Int(), r.Long(), r.Int()};
    if (r.failed()) return false;
    // Headers with a zero or negative zxid carry no transaction and must not move the point from
    // which the next connection catches up.
    if (h.zxid > 0) last_zxid_ = h.zxid;
    switch (h.xid) {
      case jute::kNotificationXid: {
        jute::WatcherEvent ev;
        ev.Read(r);
        if (r.failed()) return false;
        auto type = static_cast<EventType>(ev.type);
        // Only these events use up a data watch. Other notifications, such as session state
        // changes, are accepted and ignored.
        if (type == EventType::kNodeDataChanged || type == EventType::kNodeDeleted || type == EventType::kNodeCreated) {
          auto it = watches_.find(ev.path);
          if (it != watches_.end()) {
            // A server watch is spent once it fires, so the entry goes before the watches are
            // told. A later GetW on the path then starts a new list.
            auto list = std::move(it->second);
            watches_.erase(it);
            for (auto& w : list) w->Fire(Event{type, ev.path, {}});
          }
        }
        return true;
      }
      case jute::kPingXid:
      case jute::kSetWatchesXid:
        return true;
      case jute::kAuthXid: {
        std::shared_ptr<Call> waiter;
        if (!auth_waiters_.empty()) {
          waiter = auth_waiters_.front();
          auth_waiters_.pop_front();
        }
        if (waiter) waiter->Complete(static_cast<Code>(h.err));
        return true;
      }
      default:
        break;
    }
    // With call 5 at the front, a reply for 6 means the two sides disagree about the stream.
    // Returning false makes ReadLoop drop the connection.
    if (pending_.empty() || pending_.front()->xid != h.xid) return false;  // replies come in order
    auto call = pending_.front();
    pending_.pop_front();
    // Registered before the next frame is handled, so a change notification right behind this
    // reply already finds its watch.
    if (h.err == 0 && call->watch) watches_[call->watch_path].push_back(call->watch);
    // The header takes 4 + 8 + 4 = 16 bytes. The failed() check above has established that they
    // are present, so substr stays in range.
    call->Complete(static_cast<Code>(h.err), frame.substr(16));
    return true;
  }

  // The connection of generation `gen` is gone: fail what was in flight and dial again.
  void Lost(std::uint64_t gen) {
    // Several loops may report the same broken connection. The first report changes gen_, the
    // others stop here, and so just one Reconnect is started.
    if (gen != gen_ || !connected_) return;
    DropConnection(Code::kConnectionLoss);
    if (closed_) return;
    asio::co_spawn(strand_, Reconnect(shared_from_this()), asio::detached);
  }

  void DropConnection(Code why) {
    // Changed first, so that every loop of this connection finds itself outdated when it next
    // resumes.
    ++gen_;
    connected_ = false;
    if (conn_) conn_->Abort();
    conn_.reset();
    outbox_.clear();
    outbox_ready_.Set();  // the writer of the connection just gone sees it and ends
    // These calls are failed, not resent: the server may have applied a request whose reply was
    // lost, and repeating a create could then report that the node exists.
    auto in_flight = std::move(pending_);
    pending_.clear();
    for (auto& c : in_flight) c->Complete(why);
    auto auths = std::move(auth_waiters_);
    auth_waiters_.clear();
    for (auto& c : auths)
      if (c) c->Complete(why);
  }

  static awaitable<void> Reconnect(std::shared_ptr<ClientImpl> self) {
    const std::size_t n = self->options_.servers.size();
    // The round begins after the server that was just lost and comes to it last: with three
    // servers and index 2 lost, the order is 0, 1, 2.
    std::size_t next = (self->server_index_ + 1) % n;
    while (!self->closed_) {
      for (std::size_t i = 0; i < n && !self->closed_; ++i, next = (next + 1) % n) {
        base::Error err = co_await self->Connect(next);
        // Connect has already forgotten the expired session, so the same server can be asked at
        // once for a new one. Other errors move on to the next server.
        if (err && CodeOf(err) == Code::kSessionExpired && !self->closed_) err = co_await self->Connect(next);
        if (!err) co_return;
      }
      if (self->closed_ || !co_await self->rt_.sleeper().AsyncSleep(self->options_.reconnect_pause)) break;
    }
  }

  static awaitable<void> CloseOnStrand(std::shared_ptr<ClientImpl> self) { co_await self->CloseHere(); }

  awaitable<void> CloseHere() {
    if (closed_) co_return;
    // Set before the first suspension: new requests are refused, a dial under way gives up, and
    // Lost does not reconnect if the server hangs up during the farewell.
    closed_ = true;
    if (connected_) {
      auto call = std::make_shared<Call>();
      call->op = jute::Op::kCloseSession;
      // The close request queues behind the frames already waiting, so earlier calls can still get
      // their answers within the time limit below.
      Send(call);
      asio::steady_timer bound(strand_);
      bound.expires_after(options_.connect_timeout);
      bound.async_wait([call](boost::system::error_code ec) {
        if (!ec) call->Complete(Code::kConnectionLoss);
      });
      while (!call->done) co_await call->answered.Wait();
      bound.cancel();
    }
    // Fails whatever is still in flight with kClosing. It is harmless if Lost has already dropped
    // the connection, since its lists are empty then.
    DropConnection(Code::kClosing);
    auto queued = std::move(queued_);
    queued_.clear();
    for (auto& c : queued) c->Complete(Code::kClosing);
    auto watches = std::move(watches_);
    watches_.clear();
    for (auto& [path, list] : watches)
      for (auto& w : list) w->Fire(Event{EventType::kNotWatching, path, MakeError(Code::kClosing)});
  }

  // Held by reference and used by Reconnect between rounds, so the runtime must outlive the client
  // and its detached coroutines.
  runtime::Runtime& rt_;
  Options options_;
  Strand strand_;
  runtime::Event outbox_ready_;  // set when a frame is queued or the connection goes

  bool closed_ = false;
  bool connected_ = false;
  std::uint64_t gen_ = 0;  // bumped whenever a connection starts or ends
  std::shared_ptr<Conn> conn_;
  std::size_t server_index_ = 0;
  std::int64_t session_id_ = 0;
  std::string passwd_ = std::string(16, '\0');
  std::chrono::milliseconds negotiated_timeout_{1000};
  std::int64_t last_zxid_ = 0;
  SteadyClock::time_point last_recv_{};
  std::int32_t next_xid_ = 1;
  int sessions_opened_ = 0;

  // Grows with each accepted AddAuth and is replayed in this order on every connection.
  std::vector<std::pair<std::string, std::string>> auths_;
  std::deque<std::shared_ptr<Call>> pending_;      // sent, answered in this order
  std::deque<std::shared_ptr<Call>> queued_;       // waiting for a connection
  std::deque<std::shared_ptr<Call>> auth_waiters_; // one per authentication sent; null: nobody waits
  std::deque<std::string> outbox_;
  std::map<std::string, std::vector<std::shared_ptr<WatchImpl>>> watches_;  // data watches by path
};

}  // namespace

awaitable<base::Result<std::shared_ptr<Client>>> Client::Open(runtime::Runtime& rt, Options options) {
  // Reconnect takes its index modulo the number of servers, so an empty list must be refused
  // before a client exists.
  if (options.servers.empty()) co_return MakeError(Code::kNoServer);
  if (!options.dialer) co_return base::NewError("zk: no dialer");
  auto client = std::make_shared<ClientImpl>(rt, std::move(options));
  base::Error err = co_await asio::co_spawn(client->strand(), client->OpenOnStrand(), use_awaitable);
  if (err) co_return err;
  co_return std::shared_ptr<Client>(client);
}

}  // namespace zk
