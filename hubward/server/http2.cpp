#include "server/http2.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "base/stdlog.hpp"
#include "server/connection.hpp"
#include "server/http_target.hpp"
#include "server/https_server.hpp"
#include "server/response_head.hpp"
#include "tls/context.hpp"

namespace hubward::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kMaxConcurrentStreams = 250;
constexpr std::int32_t kWindowSize = 1 << 20;
constexpr std::uint32_t kMaxFrameSize = 1 << 20;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kHeaderFieldOverhead = 32;

bool IsConnectionSpecific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade" || lower_name == "content-length";
}

nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Where a stream is in its life. It only moves down this list (kReset may be skipped, kClosed is
// where every stream ends), so the handler's task is cancelled exactly when a stream leaves
// kHandling for kReset or kClosed.
enum class StreamPhase {
  kReceiving,  // the request's headers or body still arriving
  kHandling,   // the handler's task runs (or is about to): the only phase with something to cancel
  kHandled,    // past the handler, its answer not yet submitted
  kAnswered,   // the answer is submitted; its body may still be held back by flow control
  kReset,      // a RST_STREAM of ours is on its way: nobody takes an answer any more
  kClosed,     // the library closed the stream, or the connection is over
};

// Why a stream left the ordinary course, if it did. While the request is still arriving, a reason
// means its body is dropped as it comes and the request is refused once it is complete.
enum class StreamReason {
  kNone,
  kHeadersTooLarge,  // answered 431 at once, the rest of the header list skipped
  kBodyTooLarge,     // answered 413 once complete
  kOverBudget,       // its body did not fit the process's budget: answered 503 once complete
  kBadTarget,        // a :path that is no request target: reset
  kHandlerFailed,    // the handler ended by an exception: reset
  kReadTimeout,      // the request did not arrive within the read timeout: reset
  kWriteTimeout,     // no answer (or its body not taken) within the write timeout: reset
  kConnectionOver,
};

struct Http2Session::Stream {
  explicit Stream(MemoryBudget& budget) : body_charge(budget) {}
  std::int32_t id = 0;
  Clock::time_point start;
  rest::Request req;
  rest::Response res;
  std::string raw_path;
  std::size_t header_bytes = 0;
  StreamPhase phase = StreamPhase::kReceiving;
  StreamReason reason = StreamReason::kNone;
  BudgetCharge body_charge;
  // Bound to the handler's task: cancels whatever it waits on (its RPC call) once the stream is
  // given up.
  boost::asio::cancellation_signal cancel;
  std::string_view body_to_send;
  std::size_t sent = 0;

  // Nobody takes the answer any more: the handler is to stop.
  bool given_up() const { return phase == StreamPhase::kReset || phase == StreamPhase::kClosed; }
};

Http2Session::Http2Session(Connection& conn) : conn_(conn) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
}

Http2Session::~Http2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void Http2Session::Release() {
  for (auto& [id, stream] : streams_) GiveUp(*stream, StreamPhase::kClosed, StreamReason::kConnectionOver);
  streams_.clear();
}

void Http2Session::GiveUp(Stream& stream, StreamPhase phase, StreamReason reason) {
  const bool handling = stream.phase == StreamPhase::kHandling;
  stream.phase = phase;
  if (reason != StreamReason::kNone) stream.reason = reason;
  if (handling) stream.cancel.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Http2Session::Serve() {
  using namespace asio::experimental::awaitable_operators;
  const ServerOptions& opts = conn_.server().options();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(opts.max_header_bytes + 10 * kHeaderFieldOverhead)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindowSize)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindowSize);

  // TLS 1.2 with a suite that HTTP/2 prohibits: refuse the connection as the protocol requires.
  SSL* ssl = conn_.tls().ssl();
  if (SSL_version(ssl) == TLS1_2_VERSION) {
    std::uint16_t suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl));
    if (tls::IsBadHttp2Cipher(suite)) nghttp2_session_terminate_session(session_, NGHTTP2_INADEQUATE_SECURITY);
  }

  std::weak_ptr<Http2Session> weak = weak_from_this();
  conn_.on_read_deadline = [weak] {
    if (auto self = weak.lock()) self->GoAway();
  };
  conn_.SetTick(std::chrono::seconds(1), [weak](Clock::time_point now) {
    if (auto self = weak.lock()) self->Sweep(now);
  });
  co_await (Reader() && Writer());
}

asio::awaitable<void> Http2Session::Reader() {
  auto self = shared_from_this();
  while (!writer_done_) {
    boost::system::error_code ec;
    std::string_view data = co_await conn_.tls().ReadAvailable(ec);
    if (ec) break;
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    NotifyWriter();
    if (rv < 0) break;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
  }
  reader_done_ = true;
  NotifyWriter();
}

asio::awaitable<void> Http2Session::Writer() {
  auto self = shared_from_this();
  const auto write_timeout = conn_.server().options().write_timeout;
  bool graceful = false;
  for (;;) {
    if (conn_.tls().aborted()) break;
    out_.clear();
    bool failed = false;
    while (out_.size() < kWriteBatch) {
      // Frames of our own go out at a frame boundary after the server's SETTINGS (always the
      // library's first frame), ahead of what the library queued since.
      if (preface_sent_ && !direct_.empty()) {
        out_.append(direct_);
        direct_.clear();
      }
      const std::uint8_t* chunk = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &chunk);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      preface_sent_ = true;
      out_.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    }
    if (failed) break;
    if (!out_.empty()) {
      conn_.SetWriteDeadline(Clock::now() + write_timeout);
      boost::system::error_code ec = co_await conn_.tls().Write(out_);
      conn_.SetWriteDeadline(Clock::time_point::max());
      if (ec) break;
      continue;
    }
    if (out_.capacity() > kWriteBatch) std::string().swap(out_);
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      graceful = true;
      break;
    }
    if (reader_done_) break;
    // Everything asked of the writer so far has been done above.
    wake_.Reset();
    co_await wake_.Wait();
  }
  writer_done_ = true;
  if (graceful) conn_.tls().SendCloseNotify();
  conn_.tls().Abort();
}

void Http2Session::NotifyWriter() { wake_.Set(); }

void Http2Session::GoAway() {
  if (goaway_sent_ || session_ == nullptr) return;
  goaway_sent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  NotifyWriter();
}

void Http2Session::StreamsChanged() {
  // Idle (no stream open): the read timeout runs as the idle limit, then the client is sent away.
  if (streams_.empty()) {
    conn_.SetReadDeadline(Clock::now() + conn_.server().options().read_timeout);
  } else {
    conn_.SetReadDeadline(Clock::time_point::max());
  }
}

void Http2Session::Sweep(Clock::time_point now) {
  const ServerOptions& opts = conn_.server().options();
  std::vector<std::shared_ptr<Stream>> overdue_read, overdue_write;
  std::size_t stuck = 0;  // answered, but the answer not taken in time
  for (auto& [id, stream] : streams_) {
    if (stream->phase == StreamPhase::kReset) continue;  // its RST_STREAM has not gone out yet
    if (stream->phase == StreamPhase::kReceiving && now - stream->start >= opts.read_timeout) {
      overdue_read.push_back(stream);
    } else if (now - stream->start >= opts.write_timeout) {
      // Still open past the write timeout: either the handler has not answered, or its answer is
      // held back by the client's flow-control window. Either way it is not going to arrive in time.
      if (stream->phase == StreamPhase::kAnswered) ++stuck;
      overdue_write.push_back(stream);
    }
  }
  if (overdue_read.empty() && overdue_write.empty()) return;
  // Every stream of the connection stuck behind flow control: a client that takes nothing is sent
  // away; the connection closes once the resets below have gone out.
  if (stuck != 0 && stuck == streams_.size()) GoAway();
  for (auto& s : overdue_read) Reset(*s, NGHTTP2_CANCEL, StreamReason::kReadTimeout);
  for (auto& s : overdue_write) Reset(*s, NGHTTP2_INTERNAL_ERROR, StreamReason::kWriteTimeout);
  NotifyWriter();
}

void Http2Session::Reset(Stream& stream, std::uint32_t error_code, StreamReason reason) {
  GiveUp(stream, StreamPhase::kReset, reason);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
}

int Http2Session::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_shared<Stream>(self->conn_.server().body_budget());
  stream->id = frame->hd.stream_id;
  stream->start = Clock::now();
  stream->req.proto = "HTTP/2.0";
  stream->req.remote_addr = self->conn_.remote_addr();
  nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
  self->streams_.emplace(stream->id, std::move(stream));
  self->StreamsChanged();
  return 0;
}

int Http2Session::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                           std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                           void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
  auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (stream == nullptr) return 0;
  stream->header_bytes += namelen + valuelen + kHeaderFieldOverhead;
  if (stream->header_bytes > self->conn_.server().options().max_header_bytes) {
    // Answered at once, and the rest of the list is skipped: the library then only decodes it
    // without checking or handing over each field, so a list built of many references to one large
    // table entry costs little more than its bytes. The library resets the stream after the answer.
    stream->phase = StreamPhase::kAnswered;
    stream->reason = StreamReason::kHeadersTooLarge;
    self->SendHeaderListTooLarge(stream->id);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    stream->req.method = v;
  } else if (n == ":path") {
    stream->raw_path = v;
  } else if (n == ":authority") {
    stream->req.host = v;
  } else if (n == "host") {
    if (stream->req.host.empty()) stream->req.host = v;
  } else if (!n.empty() && n[0] != ':') {
    stream->req.headers.Add(std::string(n), std::string(v));
  }
  return 0;
}

int Http2Session::OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                              std::size_t len, void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  // Past its request (answered, reset, or refused while arriving) a stream drops what still comes.
  if (stream == nullptr || stream->phase != StreamPhase::kReceiving || stream->reason != StreamReason::kNone) return 0;
  StreamReason refused = StreamReason::kNone;
  if (stream->req.body.size() + len > self->conn_.server().options().max_body_bytes) {
    refused = StreamReason::kBodyTooLarge;
  } else if (!stream->body_charge.HoldAtLeast(stream->req.body.size() + len)) {
    refused = StreamReason::kOverBudget;
  }
  if (refused != StreamReason::kNone) {
    stream->reason = refused;
    std::string().swap(stream->req.body);
    stream->body_charge.Release();
    return 0;
  }
  stream->req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Http2Session::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (nghttp2_session_get_stream_user_data(session, frame->hd.stream_id) == nullptr) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end() || it->second->phase != StreamPhase::kReceiving) return 0;
  self->Dispatch(it->second);
  return 0;
}

int Http2Session::OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  self->GiveUp(*it->second, StreamPhase::kClosed, StreamReason::kNone);
  self->streams_.erase(it);
  self->StreamsChanged();
  return 0;
}

void Http2Session::Dispatch(const std::shared_ptr<Stream>& stream) {
  if (stream->reason == StreamReason::kBodyTooLarge) {
    rest::HttpError(stream->res, "413 Request Entity Too Large", 413);
    SubmitResponse(*stream);
    return;
  }
  if (stream->reason == StreamReason::kOverBudget) {
    rest::HttpError(stream->res, "503 Service Unavailable: too many request bodies in memory", 503);
    SubmitResponse(*stream);
    return;
  }
  if (!SplitTarget(stream->raw_path, stream->req.path, stream->req.raw_query)) {
    Reset(*stream, NGHTTP2_PROTOCOL_ERROR, StreamReason::kBadTarget);
    return;
  }
  if (conn_.server().AnswerPromptly(stream->req, stream->res)) {
    SubmitResponse(*stream);
    return;
  }
  stream->phase = StreamPhase::kHandling;
  // Cancelled through the stream's signal rather than raced against a watch: a handler that never
  // waits costs no second task.
  // The completion keeps the stream, and so the signal, alive until the task has let go of its slot.
  asio::co_spawn(conn_.executor(), RunHandler(conn_.shared_from_this(), shared_from_this(), stream),
                 asio::bind_cancellation_slot(stream->cancel.slot(), [stream](std::exception_ptr) {}));
}

asio::awaitable<void> Http2Session::RunHandler(std::shared_ptr<Connection> conn, [[maybe_unused]] std::shared_ptr<Http2Session> self,
                                               std::shared_ptr<Stream> stream) {
  std::optional<std::string> panic;
  {
    if (stream->given_up()) co_return;  // reset before the task first ran
    InFlightSlot slot(conn->server());
    if (!slot.admitted()) {
      HttpsServer::BusyReply(stream->res);
    } else {
      panic = co_await CallHandler(conn->server().handler(), stream->req, stream->res);
    }
    if (stream->given_up()) co_return;  // cancelled: nobody takes the answer
    stream->phase = StreamPhase::kHandled;
  }
  if (writer_done_) co_return;
  if (panic) {
    base::StdLog("http2: panic serving " + conn->remote_addr() + ": " + *panic);
    Reset(*stream, NGHTTP2_INTERNAL_ERROR, StreamReason::kHandlerFailed);
  } else {
    SubmitResponse(*stream);
  }
  NotifyWriter();
}

// The library will not send anything but its own RST_STREAM on a stream whose header block it
// skips, so the 431 is framed here: one HEADERS frame ending the stream, every field a literal that
// is not indexed (static-table names), which leaves both sides' compression tables as they were.
// It carries no body: the RST_STREAM that follows would cut one short.
void Http2Session::SendHeaderListTooLarge(std::int32_t stream_id) {
  auto literal = [](std::string& out, std::uint8_t static_index, std::string_view value) {
    // 4-bit-prefix index of the name, then the value's length (7-bit prefix, no Huffman coding).
    if (static_index < 15) {
      out.push_back(static_cast<char>(static_index));
    } else {
      out.push_back(0x0f);
      out.push_back(static_cast<char>(static_index - 15));
    }
    out.push_back(static_cast<char>(value.size()));  // every value here is shorter than 127
    out.append(value);
  };
  std::string block;
  literal(block, 8, "431");                                 // :status
  literal(block, 31, "text/html; charset=utf-8");           // content-type
  literal(block, 28, "0");                                  // content-length
  literal(block, 33, HttpDate());                           // date
  const std::size_t len = block.size();
  const auto id = static_cast<std::uint32_t>(stream_id);
  const char head[9] = {static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len),
                        NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS,
                        static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8),
                        static_cast<char>(id)};
  direct_.append(head, sizeof head).append(block);
  NotifyWriter();
}

void Http2Session::SubmitResponse(Stream& stream) {
  stream.phase = StreamPhase::kAnswered;
  const rest::Response& res = stream.res;
  const FinishedResponse fin = FinishResponse(res, stream.req.method == "HEAD");

  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(res.headers.size() + 4);
  fields.emplace_back(":status", std::to_string(fin.status));
  for (const auto& [name, value] : res.headers) {
    std::string lower = base::ToLower(name);
    if (!IsConnectionSpecific(lower)) fields.emplace_back(std::move(lower), value);
  }
  if (!fin.sniffed_type.empty()) fields.emplace_back("content-type", fin.sniffed_type);
  if (fin.send_length) fields.emplace_back("content-length", std::to_string(res.body.size()));
  if (fin.send_date) fields.emplace_back("date", HttpDate());

  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) nva.push_back(MakeNv(name, value));

  nghttp2_data_provider provider{};
  const nghttp2_data_provider* body = nullptr;
  if (!fin.body.empty()) {
    stream.body_to_send = fin.body;
    stream.sent = 0;
    provider.source.ptr = &stream;
    provider.read_callback = ReadBody;
    body = &provider;
  }
  nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), body);
}

ssize_t Http2Session::ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Stream*>(source->ptr);
  std::size_t n = std::min(length, stream->body_to_send.size() - stream->sent);
  std::memcpy(buf, stream->body_to_send.data() + stream->sent, n);
  stream->sent += n;
  if (stream->sent == stream->body_to_send.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace hubward::server
