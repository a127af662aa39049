// The HTTP opening of the RPC transport, both readings, against what Go's net/http does.
#include <gtest/gtest.h>

#include "rpc/http_front.hpp"

namespace {

using rpc::http::ConnectAnswer;
using rpc::http::RequestHead;

// Each row feeds one buffer to a single ParseConnectAnswer call. Spacing matters only on one side:
// a second space before 200 is still accepted, while a trailing space after RPC makes the status
// text differ and is refused, with that space kept in the error.
TEST(ConnectAnswer, ReadsLikeGosDialHTTP) {
  struct Case {
    std::string in;
    // Whether the stream has ended after these bytes. It decides the case for an incomplete head:
    // the same status line without its blank line is kNeedMore while more may come, and
    // "unexpected EOF" once nothing can.
    bool eof;
    ConnectAnswer::Kind kind;
    std::string error;
    // Bytes up to and including the blank line, so what follows is left for the gob stream: in the
    // second row 34 for the status line, 6 for "X: y" and 2 for the blank line give 42, and "GOB"
    // is not counted. Zero means the length is not compared.
    std::size_t head_len;
  } cases[] = {
      {"HTTP/1.0 200 Connected to Go RPC\n\n", false, ConnectAnswer::kConnected, "", 34},
      {"HTTP/1.1 200 Connected to Go RPC\r\nX: y\r\n\r\nGOB", false, ConnectAnswer::kConnected, "", 42},
      {"HTTP/1.0 200 Connected to Go RPC\n", false, ConnectAnswer::kNeedMore, "", 0},
      {"HTTP/1.0 200 Connected to Go RPC\n", true, ConnectAnswer::kRefused, "unexpected EOF", 0},
      {"", true, ConnectAnswer::kRefused, "unexpected EOF", 0},
      {"HTTP/1.0 200 OK\r\n\r\n", false, ConnectAnswer::kRefused, "unexpected HTTP response: 200 OK", 19},
      {"HTTP/1.0  200 Connected to Go RPC\n\n", false, ConnectAnswer::kConnected, "", 35},  // Go trims the left
      {"HTTP/1.0 200 Connected to Go RPC \n\n", false, ConnectAnswer::kRefused,
       "unexpected HTTP response: 200 Connected to Go RPC ", 35},
      {"SSH-2.0-OpenSSH\r\n", false, ConnectAnswer::kRefused, "malformed HTTP response \"SSH-2.0-OpenSSH\"", 0},
      {"HTTP/1.0 2000 x\n\n", false, ConnectAnswer::kRefused, "malformed HTTP status code \"2000\"", 0},
      {"HTP/1.0 200 Connected to Go RPC\n\n", false, ConnectAnswer::kRefused, "malformed HTTP version \"HTP/1.0\"", 0},
  };
  for (const auto& c : cases) {
    auto a = rpc::http::ParseConnectAnswer(c.in, c.eof);
    EXPECT_EQ(a.kind, c.kind) << c.in;
    EXPECT_EQ(a.error, c.error) << c.in;
    if (c.kind != ConnectAnswer::kNeedMore && c.head_len) {
      EXPECT_EQ(a.head_len, c.head_len) << c.in;
    }
  }
}

// The head passes the limit by the 33 bytes of its status line and has no blank line. With eof
// false it would otherwise be kNeedMore, and a peer could make the client buffer without end.
TEST(ConnectAnswer, AnEndlessHeadIsRefused) {
  std::string in = "HTTP/1.0 200 Connected to Go RPC\n" + std::string(rpc::http::kMaxHeadBytes, 'x');
  EXPECT_EQ(rpc::http::ParseConnectAnswer(in, false).kind, ConnectAnswer::kRefused);
}

TEST(RequestHead, ReadsLikeGosServer) {
  struct Case {
    std::string in;
    // Decides which other columns count: method, path and close are compared for kOk rows only.
    RequestHead::Kind kind;
    // The path is expected without its query, so "/debug/rpc?x=1" gives "/debug/rpc". An empty bad
    // means the answer's bytes are not compared.
    std::string method, path, bad;
    // Expected true for HTTP/1.0 and for "Connection: close", false for a plain HTTP/1.1 request.
    bool close;
  } cases[] = {
      {"CONNECT /_goRPC_ HTTP/1.0\n\n", RequestHead::kOk, "CONNECT", "/_goRPC_", "", true},
      {"CONNECT /_goRPC_ HTTP/1.1\r\n\r\n", RequestHead::kOk, "CONNECT", "/_goRPC_", "", false},
      {"GET /debug/rpc?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", RequestHead::kOk, "GET", "/debug/rpc", "", false},
      {"GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", RequestHead::kOk, "GET", "/x", "", true},
      {"GET /_goRPC_ HTTP/1.1\r\n\r\n", RequestHead::kBad, "", "",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header",
       true},
      {"garbage\r\n\r\n", RequestHead::kBad, "", "",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request",
       true},
      {"GET /x HTTP/3.0\r\n\r\n", RequestHead::kBad, "", "",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported: unsupported protocol version",
       true},
      {"\r\n\r\n", RequestHead::kBad, "", "", "", true},
      {"GET /x HTTP/1.1\r\nHost: a\r\n", RequestHead::kNeedMore, "", "", "", false},
  };
  for (const auto& c : cases) {
    auto h = rpc::http::ParseRequestHead(c.in);
    EXPECT_EQ(h.kind, c.kind) << c.in;
    if (c.kind == RequestHead::kOk) {
      EXPECT_EQ(h.method, c.method) << c.in;
      EXPECT_EQ(h.path, c.path) << c.in;
      EXPECT_EQ(h.close, c.close) << c.in;
      // Holds because every kOk row ends at its blank line; a row with bytes after the head would
      // need a length column of its own.
      EXPECT_EQ(h.head_len, c.in.size()) << c.in;
    }
    if (!c.bad.empty()) {
      EXPECT_EQ(h.bad_answer, c.bad) << c.in;
    }
  }
}

TEST(RequestHead, OversizedHeadsAreRefusedWith431) {
  std::string in = "GET / HTTP/1.1\r\nX: " + std::string(rpc::http::kMaxHeadBytes, 'a');
  auto h = rpc::http::ParseRequestHead(in);
  // Fatal, unlike the checks in the tables: without kBad there is no answer to examine.
  ASSERT_EQ(h.kind, RequestHead::kBad);
  // 44 is the length of the expected status line, so the headers and body after it are left open.
  EXPECT_EQ(h.bad_answer.substr(0, 44), "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST(Answers, MatchGosBytes) {
  EXPECT_EQ(rpc::http::ConnectedAnswer(), "HTTP/1.0 200 Connected to Go RPC\n\n");
  // The first argument picks the minor version in the status line, 0 here and 1 for the 404 below,
  // and "D" lands unchanged in the Date header, which keeps the bytes fixed. Content-Length counts
  // the final newline: 16 characters plus 1.
  EXPECT_EQ(rpc::http::MustConnectAnswer(0, "D"),
            "HTTP/1.0 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
            "Content-Length: 17\r\n\r\n405 must CONNECT\n");
  EXPECT_EQ(rpc::http::NotFoundAnswer(1, "D"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Date: D\r\nContent-Length: 19\r\n\r\n404 page not found\n");
  // Quotes and the plus sign become numeric references, the other three named ones.
  EXPECT_EQ(rpc::http::HtmlEscape("a<b>&'\"+"), "a&lt;b&gt;&amp;&#39;&#34;&#43;");
}

}  // namespace
