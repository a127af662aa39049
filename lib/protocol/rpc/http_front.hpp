// The HTTP side of the RPC transport, without sockets: the CONNECT opening both ways, and the few
// plain HTTP answers the server gives on its other paths, byte for byte as Go's net/http writes them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/html_escape.hpp"
#include "base/http_date.hpp"

namespace rpc::http {

// Largest request or response head accepted before the blank line.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// The opening the client sends; bare line feeds and no headers, as Go sends it.
std::string ConnectRequest(std::string_view path);

// The client's reading of the server's answer to CONNECT.
struct ConnectAnswer {
  enum Kind { kNeedMore, kConnected, kRefused } kind = kNeedMore;
  std::size_t head_len = 0;  // bytes up to and including the blank line (when not kNeedMore)
  std::string error;         // kRefused: why, in Go's words ("unexpected HTTP response: 200 OK")
};
// `at_eof` says no more bytes will come.
ConnectAnswer ParseConnectAnswer(std::string_view buf, bool at_eof);

// The server's reading of one request head.
struct RequestHead {
  enum Kind { kNeedMore, kOk, kBad } kind = kNeedMore;
  std::size_t head_len = 0;
  std::string method, path;  // path without query
  int minor = 0;             // HTTP/1.minor
  bool close = false;        // the connection ends after the answer
  long long content_length = 0;
  bool chunked = false;
  std::string bad_answer;    // kBad: the complete answer to send before closing
};
RequestHead ParseRequestHead(std::string_view buf);

// Answers. `minor` is the request's HTTP/1.minor; `now` is an HTTP date.
std::string ConnectedAnswer();  // "HTTP/1.0 200 Connected to Go RPC\n\n"
std::string MustConnectAnswer(int minor, std::string_view date);
std::string NotFoundAnswer(int minor, std::string_view date);
std::string HtmlAnswer(int minor, std::string_view date, std::string_view body);
using base::HttpDate;

// The debug page is rendered through html/template on the peer, so it escapes with that set.
inline std::string HtmlEscape(std::string_view text) { return base::HtmlEscape(text, base::HtmlSet::kTemplate); }

}  // namespace rpc::http
