// HTTP/2 on a connection, with libnghttp2's server session: one reader feeding the session, one
// writer flushing it in batches, and one coroutine per stream running the handler, so the streams of
// a connection are served concurrently. Settings as the peers' server: 250 concurrent streams,
// 1 MiB windows and frames.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "rest/handler.hpp"
#include "runtime/event.hpp"

namespace hubward::server {

class Connection;
enum class StreamPhase;
enum class StreamReason;

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  explicit Http2Session(Connection& conn);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves until the session is over or the connection fails.
  boost::asio::awaitable<void> Serve();

  // Graceful end: GOAWAY, then close once the open streams are answered.
  void GoAway();

  // Drops the streams once the connection is over.
  void Release();

  struct Stream;

 private:
  boost::asio::awaitable<void> Reader();
  boost::asio::awaitable<void> Writer();
  boost::asio::awaitable<void> RunHandler(std::shared_ptr<Connection> conn, std::shared_ptr<Http2Session> self,
                                          std::shared_ptr<Stream> stream);
  void Dispatch(const std::shared_ptr<Stream>& stream);
  void SubmitResponse(Stream& stream);
  void SendHeaderListTooLarge(std::int32_t stream_id);
  void Reset(Stream& stream, std::uint32_t error_code, StreamReason reason);
  // Moves a stream to kReset or kClosed, cancelling its handler if one runs.
  void GiveUp(Stream& stream, StreamPhase phase, StreamReason reason);
  void Sweep(std::chrono::steady_clock::time_point now);
  void NotifyWriter();
  void StreamsChanged();

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                      const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnStreamClose(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                          nghttp2_data_source*, void*);

  Connection& conn_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  runtime::Event wake_;  // set when the writer has frames to send, or is to stop
  std::string out_;
  std::string direct_;  // frames framed here rather than by the library, not yet sent
  bool preface_sent_ = false;
  bool reader_done_ = false;
  bool writer_done_ = false;
  bool goaway_sent_ = false;
};

}  // namespace hubward::server
