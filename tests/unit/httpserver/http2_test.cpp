// The HTTPS server over HTTP/2 with libnghttp2's client session: concurrent streams, the answers'
// fields, request bodies, and the graceful shutdown (GOAWAY, in-flight streams still answered).
#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "test_client.hpp"
#include "test_server.hpp"

namespace {

// Drives libnghttp2's client session in memory and carries its bytes over one TLS connection. Post
// and Reset only queue frames; Wait is what sends and reads, and the callbacks run inside its
// calls into the library and fill replies_. The session holds `this` as user data, so an object
// must stay where it was built.
class H2Client {
 public:
  struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    bool done = false;
    // The error code the stream closed with. It is 0 before the close as well as after a clean
    // one, so it tells something only once done is set.
    std::uint32_t reset = 0;
  };

  // `initial_window`: the client's stream window for the server's answers (0: none until it says so,
  // which it never does).
  explicit H2Client(unsigned short port, std::uint32_t initial_window = 65535)
      : tls_(port, TestTlsClient::Options{testpki::Get().client_crt, testpki::Get().client_key, "h2,http/1.1"}) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                uint8_t, void* ud) {
          auto& r = static_cast<H2Client*>(ud)->replies_[f->hd.stream_id];
          std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
          if (name == ":status") r.status = std::stoi(value);
          r.headers[name] = value;
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* ud) {
          static_cast<H2Client*>(ud)->replies_[id].body.append(reinterpret_cast<const char*>(d), n);
          return 0;
        });
    // Runs for a clean end and for a reset from either side, so done means closed, not answered;
    // the code in reset tells the two apart.
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* ud) {
      auto* self = static_cast<H2Client*>(ud);
      self->replies_[id].done = true;
      self->replies_[id].reset = code;
      self->order_.push_back(id);
      return 0;
    });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* ud) {
      if (f->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(ud)->goaway_ = true;
      return 0;
    });
    // Oversized header lists are what some tests send.
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // The limit is 268435456 bytes. The largest list sent here, 20000 fields of 8 + 3000 bytes,
    // counts as about 60 MB before compression and would go over the library's default, so the
    // request would not be sent.
    nghttp2_option_set_max_send_header_block_length(opt, 256u << 20);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window};
    // Only queued: it leaves with the first Wait. The setting limits DATA per stream; HEADERS are
    // not under flow control, so with a window of 0 a status still arrives without a body.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
  }
  // Runs before the members are destroyed, so the request bodies the session may still point to
  // outlive it.
  ~H2Client() { nghttp2_session_del(session_); }

  TestTlsClient& tls() { return tls_; }

  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Queues a request and returns what the library gives: the new stream's id, or a negative error
  // code. Several calls before one Wait put their streams in flight together.
  std::int32_t Post(const std::string& path, const std::string& body = "", const Fields& extra = {}) {
    // The library reads the body later, during Wait, so it cannot live on this call's stack. The
    // unique_ptr keeps the string's address fixed while bodies_ grows.
    bodies_.push_back(std::make_unique<std::string>(body));
    std::string* b = bodies_.back().get();
    Fields fields = {{":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
    // Pseudo-header fields must come before the regular ones, so the extra fields go last.
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) {
      // With no flags the library copies names and values at submission, so `fields` may end with
      // this call.
      nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = b;
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                                nghttp2_data_source* src, void*) -> ssize_t {
      auto* s = static_cast<std::string*>(src->ptr);
      // Hands out at most len bytes and drops them from the front. With 16384 asked for each time,
      // a body of 100000 goes out as six full pieces and one of 1696.
      size_t n = std::min(len, s->size());
      std::memcpy(buf, s->data(), n);
      s->erase(0, n);
      if (s->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    // Without a provider the HEADERS frame itself ends the request; that is why the callback does
    // not meet an empty body.
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body.empty() ? nullptr : &provider, nullptr);
  }

  // Exchanges frames until the streams are closed; false on a timeout or a closed connection.
  bool Wait(const std::vector<std::int32_t>& ids, int timeout_ms = 5000) {
    auto all_done = [&] {
      return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return replies_[id].done; });
    };
    for (;;) {
      const uint8_t* data;
      ssize_t n;
      // Emptied before each check, so that acknowledgements and window updates produced by the
      // last read go out as well; without them the server could stall.
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
        if (!tls_.Write({reinterpret_cast<const char*>(data), static_cast<size_t>(n)})) return false;
      }
      if (all_done()) return true;
      std::string in = tls_.ReadSome(timeout_ms);
      if (in.empty()) return false;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()), in.size()) < 0) return false;
    }
  }

  // Takes effect with the next Wait, which sends the frame and then marks the stream done with the
  // code CANCEL.
  void Reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  Reply& reply(std::int32_t id) { return replies_[id]; }
  const std::vector<std::int32_t>& order() const { return order_; }
  bool goaway() const { return goaway_; }

 private:
  TestTlsClient tls_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Reply> replies_;
  std::vector<std::int32_t> order_;
  std::vector<std::unique_ptr<std::string>> bodies_;
  bool goaway_ = false;
};

TEST(Http2Server, StreamsOfOneConnectionRunConcurrently) {
  TestServer server;
  H2Client client(server.port());
  ASSERT_TRUE(client.tls().handshake_ok());
  ASSERT_EQ(client.tls().alpn(), "h2");
  // The slow request is posted first and has the lowest id, so coming last in order() shows the
  // streams were not served one by one.
  auto slow = client.Post("/slow?ms=400");
  auto echo = client.Post("/echo?x=1", std::string(100000, 'z'));
  auto missing = client.Post("/missing");
  ASSERT_TRUE(client.Wait({slow, echo, missing}));
  // The quick streams finished while the slow one was still waiting.
  EXPECT_EQ(client.order().back(), slow);

  auto& e = client.reply(echo);
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "POST /echo x=1 HTTP/2.0 [" + std::string(100000, 'z') + "]");
  EXPECT_EQ(e.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(e.headers["content-length"], std::to_string(e.body.size()));
  EXPECT_FALSE(e.headers["date"].empty());

  auto& m = client.reply(missing);
  EXPECT_EQ(m.status, 404);
  EXPECT_EQ(m.body, "404 page not found\n");
  EXPECT_EQ(m.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(client.reply(slow).body, "slow 400");
}

TEST(Http2Server, ManyStreamsOnOneConnection) {
  TestServer server;
  H2Client client(server.port());
  std::vector<std::int32_t> ids;
  // Streams over the number the server allows at once wait inside the client session until others
  // close. The distinct query shows that each answer went to its own stream.
  for (int i = 0; i < 200; ++i) ids.push_back(client.Post("/echo?i=" + std::to_string(i)));
  ASSERT_TRUE(client.Wait(ids));
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(client.reply(ids[i]).body, "POST /echo i=" + std::to_string(i) + " HTTP/2.0 []");
  }
}

TEST(Http2Server, HandlerExceptionResetsOnlyItsStream) {
  TestServer server;
  H2Client client(server.port());
  auto bad = client.Post("/panic");
  auto good = client.Post("/echo");
  ASSERT_TRUE(client.Wait({bad, good}));
  EXPECT_EQ(client.reply(bad).reset, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(client.reply(good).status, 200);
}

// Handlers that finish at once on many streams of one connection: each stream's task and its
// cancellation hook end while the session has already closed and dropped the stream.
TEST(Http2Server, ManyStreamsAnsweredAtOnceOnOneConnection) {
  TestServer server;
  H2Client client(server.port());
  for (int round = 0; round < 5; ++round) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 64; ++i) ids.push_back(client.Post("/echo"));
    ASSERT_TRUE(client.Wait(ids)) << "round " << round;
    for (auto id : ids) EXPECT_EQ(client.reply(id).status, 200);
  }
}

TEST(Http2Server, ShutdownSendsGoAwayAndFinishesOpenStreams) {
  auto server = std::make_unique<TestServer>();
  H2Client client(server->port());
  // The counters are shared by the tests of this process, so a change from the earlier value is
  // awaited, not a fixed number.
  const int started_before = g_slow_started.Get();
  auto slow = client.Post("/slow?ms=500");
  ASSERT_TRUE(client.Wait({}));  // request sent
  ASSERT_TRUE(g_slow_started.WaitAbove(started_before));
  // Stop runs on another thread because it waits for the stream, while this thread has to keep
  // exchanging frames for the stream to finish.
  auto stopped = std::async(std::launch::async, [&] { server->Stop(); });
  ASSERT_TRUE(client.Wait({slow}));
  EXPECT_TRUE(client.goaway());
  EXPECT_EQ(client.reply(slow).status, 200);
  EXPECT_EQ(client.reply(slow).body, "slow 500");
  EXPECT_TRUE(client.tls().ClosedByPeer(2000));
  stopped.get();
}

TEST(Http2Server, IdleConnectionIsSentAway) {
  hubward::server::ServerOptions opts;
  opts.read_timeout = std::chrono::milliseconds(300);
  TestServer server(opts);
  H2Client client(server.port());
  auto id = client.Post("/echo");
  ASSERT_TRUE(client.Wait({id}));
  EXPECT_FALSE(client.goaway());
  EXPECT_FALSE(client.Wait({-1}, 2000));  // nothing more to come: GOAWAY, then the close
  EXPECT_TRUE(client.goaway());
}

// A stream its client resets, or whose answer is overdue, has its handler cancelled (a relay: its RPC
// connection closed); the connection's other streams go on.
TEST(Http2Server, HandlerOfAStreamThatIsGoneIsCancelled) {
  struct Case {
    const char* name;
    bool client_resets;
  };
  for (const Case c : {Case{"client resets the stream", true}, Case{"write timeout passes", false}}) {
    hubward::server::ServerOptions opts;
    // With the reset, 60 seconds keep the timeout out of play, so the reset has to end the
    // handler; in the other case 300 ms pass unanswered.
    opts.write_timeout = std::chrono::milliseconds(c.client_resets ? 60'000 : 300);
    TestServer server(opts);
    H2Client client(server.port());
    const int started = g_hold_started.Get(), ended = g_hold_ended.Get();
    auto held = client.Post("/hold");
    ASSERT_TRUE(client.Wait({}));
    ASSERT_TRUE(g_hold_started.WaitAbove(started)) << c.name;
    if (c.client_resets) client.Reset(held);
    auto echo = client.Post("/echo");
    ASSERT_TRUE(client.Wait({echo})) << c.name;
    EXPECT_EQ(client.reply(echo).status, 200) << c.name;
    EXPECT_TRUE(g_hold_ended.WaitAbove(ended)) << c.name;
    // After the client's own reset the code would be CANCEL, so the server's code is checked only
    // for the timeout.
    if (!c.client_resets) {
      ASSERT_TRUE(client.Wait({held})) << c.name;
      EXPECT_EQ(client.reply(held).reset, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR)) << c.name;
    }
  }
}

// A client that never opens its window for the answers: the answer falls under the write timeout like
// any other, and a connection whose streams are all stuck is closed; the stop does not wait for it.
TEST(Http2Server, AnswersHeldBackByFlowControlFallUnderTheWriteTimeout) {
  hubward::server::ServerOptions opts;
  opts.write_timeout = std::chrono::milliseconds(300);
  auto server = std::make_unique<TestServer>(opts);
  H2Client client(server->port(), /*initial_window=*/0);
  // The client's window limits only the answers, so the body still reaches the server and the
  // handler answers.
  auto stuck = client.Post("/echo", std::string(100000, 'q'));
  ASSERT_TRUE(client.Wait({stuck}));
  EXPECT_EQ(client.reply(stuck).status, 200);
  EXPECT_TRUE(client.reply(stuck).body.empty());
  EXPECT_EQ(client.reply(stuck).reset, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_FALSE(client.Wait({-1}, 5000));  // GOAWAY, then the close
  EXPECT_TRUE(client.goaway());
  auto stopped = std::async(std::launch::async, [&] { server->Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Http2Server, ShutdownEndsAHeldStreamAtTheWriteTimeout) {
  hubward::server::ServerOptions opts;
  opts.write_timeout = std::chrono::milliseconds(300);
  auto server = std::make_unique<TestServer>(opts);
  H2Client client(server->port());
  const int started = g_hold_started.Get(), ended = g_hold_ended.Get();
  auto held = client.Post("/hold");
  ASSERT_TRUE(client.Wait({}));
  ASSERT_TRUE(g_hold_started.WaitAbove(started));
  auto stopped = std::async(std::launch::async, [&] { server->Stop(); });
  ASSERT_TRUE(client.Wait({held}));
  EXPECT_TRUE(client.goaway());
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(g_hold_ended.WaitAbove(ended));
}

TEST(Http2Server, StreamsPastTheCapInFlightAre503) {
  hubward::server::ServerOptions opts;
  opts.max_in_flight = 1;
  TestServer server(opts);
  H2Client client(server.port());
  const int started = g_hold_started.Get();
  auto held = client.Post("/hold");
  ASSERT_TRUE(client.Wait({}));
  ASSERT_TRUE(g_hold_started.WaitAbove(started));
  auto refused = client.Post("/echo");
  ASSERT_TRUE(client.Wait({refused}));
  EXPECT_EQ(client.reply(refused).status, 503);
  EXPECT_NE(client.reply(refused).body.find("ErrContactingAgentFailed"), std::string::npos);
  const int calls = g_handler_calls.load();
  auto prompt = client.Post("/prompt");
  ASSERT_TRUE(client.Wait({prompt}));
  EXPECT_EQ(client.reply(prompt).status, 404);
  EXPECT_EQ(client.reply(prompt).body, "answered at once\n");
  EXPECT_EQ(g_handler_calls.load(), calls);
  // Lets the held handler go before the server is torn down; the empty Wait is what sends the
  // reset.
  client.Reset(held);
  ASSERT_TRUE(client.Wait({}));
}

// A header list past the limit is answered 431 as soon as it is, whether it is long in bytes or made of
// many references to one table entry (the client's encoder indexes the repeated field); the decoding
// state stays whole, so the connection's next stream is served.
TEST(Http2Server, OversizedHeaderListsAre431AndTheConnectionGoesOn) {
  struct Case {
    const char* name;
    std::size_t fields;
    std::size_t value_bytes;
  };
  hubward::server::ServerOptions opts;
  // The limit is 16384 bytes. The first case has 10 x 4000 = 40000 bytes of values; the second has
  // 60000000, but its 3040-byte table entry (8 + 3000 + 32) fits the default 4096-byte table, so
  // it travels as short references.
  opts.max_header_bytes = 16 << 10;
  for (const Case c : {Case{"one long list", 10, 4000}, Case{"repeated table entry", 20000, 3000}}) {
    TestServer server(opts);
    H2Client client(server.port());
    H2Client::Fields fields(c.fields, {"x-filler", std::string(c.value_bytes, 'b')});
    auto big = client.Post("/echo", "", fields);
    ASSERT_TRUE(client.Wait({big}, 10000)) << c.name;
    EXPECT_EQ(client.reply(big).status, 431) << c.name;
    auto next = client.Post("/echo", "", {{"x-small", "1"}});
    ASSERT_TRUE(client.Wait({next})) << c.name;
    EXPECT_EQ(client.reply(next).status, 200) << c.name;
  }
}

TEST(Http2Server, StreamBodyPastTheProcessBudgetIs503) {
  hubward::server::ServerOptions opts;
  opts.body_budget_bytes = 100 * 1024;
  TestServer server(opts);
  H2Client client(server.port());
  auto big = client.Post("/echo", std::string(150 * 1024, 'b'));
  ASSERT_TRUE(client.Wait({big}));
  EXPECT_EQ(client.reply(big).status, 503);
  EXPECT_EQ(client.reply(big).body, "503 Service Unavailable: too many request bodies in memory\n");
  // The refused body must have given back what it held: with more than 40 KiB still counted, these
  // 60 KiB would pass the budget of 100.
  auto fits = client.Post("/echo", std::string(60 * 1024, 'a'));
  ASSERT_TRUE(client.Wait({fits}));
  EXPECT_EQ(client.reply(fits).status, 200);
}

}  // namespace
