/*
 * Writes and parses the text of the CONNECT opening for both ends, and builds the server's plain
 * answers. The parsers keep no state: the caller passes everything buffered so far, appends more
 * bytes on kNeedMore and calls again, then drops `head_len` bytes once a head is accepted. Both
 * rely on HeadEnd to find where the head stops. The client's parser judges the status line as soon
 * as it is there, while the server's waits for the whole head before looking at its contents.
 */
#include "rpc/http_front.hpp"

#include "rpc/wire.hpp"

#include "base/ascii.hpp"
#include "base/quote.hpp"

#include <cctype>
#include <charconv>

namespace rpc::http {
namespace {

// A marker distinct from npos and from any real offset. It is also larger than kMaxHeadBytes, so
// it has to be tested before a size comparison.
constexpr std::size_t kBlankFirstLine = std::string_view::npos - 1;

// The offset just past the blank line that ends a head (lines end in LF or CRLF); npos while it has
// not arrived; kBlankFirstLine when the very first line is blank.
std::size_t HeadEnd(std::string_view buf) {
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = buf.find('\n', pos);
    if (nl == std::string_view::npos) return std::string_view::npos;
    std::string_view line = buf.substr(pos, nl - pos);
    // `pos` is 0 only for the first line. For "A\r\n\r\nX" the second line is "\r" with its LF at
    // 4, so 5 is returned and X stays outside the head.
    if (line.empty() || line == "\r") return pos == 0 ? kBlankFirstLine : nl + 1;
    pos = nl + 1;
  }
}

std::string_view TrimCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "HTTP/d.d" as Go's ParseHTTPVersion accepts it.
bool ParseVersion(std::string_view v, int& major, int& minor) {
  // The length is tested first, which makes the fixed indexes valid; "HTTP/1.10" has nine
  // characters and fails. The outputs are written only on success.
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (!std::isdigit(static_cast<unsigned char>(v[5])) || !std::isdigit(static_cast<unsigned char>(v[7]))) return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// Applied to methods and header names. Controls, space, DEL and bytes above ASCII fail the first
// test, separators the second.
bool IsTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// `status` is code and reason together. Any minor other than 0 is answered as HTTP/1.1.
std::string Plain(int minor, std::string_view status, std::string_view date, std::string_view body, bool nosniff) {
  std::string out = minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out.append(status).append("\r\nContent-Type: text/plain; charset=utf-8\r\n");
  if (nosniff) out += "X-Content-Type-Options: nosniff\r\n";
  out.append("Date: ").append(date).append("\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append("\r\n\r\n").append(body);
  return out;
}

// The answer Go's server gives to a request it cannot parse, then it closes.
std::string Refusal(std::string_view status_and_reason) {
  // The version is fixed because a request can be refused before its own has been parsed. There is
  // no Content-Length, so closing the connection is what ends the body.
  std::string out = "HTTP/1.1 ";
  out.append(status_and_reason).append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  return out.append(status_and_reason);
}

}  // namespace

std::string ConnectRequest(std::string_view path) {
  // `path` is inserted as given, so a space or line feed in it would change the request line.
  std::string out = "CONNECT ";
  return out.append(path).append(" HTTP/1.0\n\n");
}

ConnectAnswer ParseConnectAnswer(std::string_view buf, bool at_eof) {
  ConnectAnswer a;
  std::size_t nl = buf.find('\n');
  // `a` starts as kNeedMore and is returned that way unless the stream ended or the line outgrew
  // the limit.
  if (nl == std::string_view::npos) {
    if (at_eof) a = {ConnectAnswer::kRefused, 0, "unexpected EOF"};
    else if (buf.size() > kMaxHeadBytes) a = {ConnectAnswer::kRefused, 0, "malformed HTTP response: status line too long"};
    return a;
  }
  std::string_view line = TrimCR(buf.substr(0, nl));
  auto refuse = [&](std::string text) { return ConnectAnswer{ConnectAnswer::kRefused, 0, std::move(text)}; };
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return refuse("malformed HTTP response " + base::Quote(line));
  std::string_view proto = line.substr(0, sp);
  std::string_view status = line.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  // Without a reason phrase find gives npos and the whole status is taken, so "200" alone still
  // yields the code "200".
  std::string_view code = status.substr(0, status.find(' '));
  // The length test also refuses an empty code, which the loop alone would let through.
  bool digits = code.size() == 3;
  for (char c : code) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (!digits) return refuse("malformed HTTP status code " + base::Quote(code));
  int major = 0, minor = 0;
  // Only the form is checked; the numbers are not compared, so an HTTP/1.1 answer is as good as
  // HTTP/1.0.
  if (!ParseVersion(proto, major, minor)) return refuse("malformed HTTP version " + base::Quote(proto));

  std::size_t end = HeadEnd(buf);  // the first line is not blank: it was parsed above
  if (end == std::string_view::npos) {
    if (at_eof) return refuse("unexpected EOF");
    if (buf.size() > kMaxHeadBytes) return refuse("malformed HTTP response: header too long");
    return a;
  }
  // The unqualified kConnected is the expected status text, not the enumerator. Code and reason
  // must both match, so "200 OK" is refused although it reports success.
  if (status != kConnected) return ConnectAnswer{ConnectAnswer::kRefused, end, "unexpected HTTP response: " + std::string(status)};
  return ConnectAnswer{ConnectAnswer::kConnected, end, {}};
}

RequestHead ParseRequestHead(std::string_view buf) {
  RequestHead r;
  std::size_t end = HeadEnd(buf);
  // Must precede the size test below, which would otherwise answer 431 for a blank first line.
  if (end == kBlankFirstLine) {
    r.kind = RequestHead::kBad;
    r.bad_answer = Refusal("400 Bad Request");
    return r;
  }
  if (end == std::string_view::npos) {
    if (buf.size() > kMaxHeadBytes) {
      r.kind = RequestHead::kBad;
      r.bad_answer = Refusal("431 Request Header Fields Too Large");
    }
    return r;
  }
  // A head that arrived complete is held to the same limit, so the result does not depend on how
  // the bytes were split into reads.
  if (end > kMaxHeadBytes) {
    r.kind = RequestHead::kBad;
    r.bad_answer = Refusal("431 Request Header Fields Too Large");
    return r;
  }
  r.head_len = end;
  // Marks `r` and returns a copy; fields parsed before the refusal stay filled in, so callers must
  // look at `kind` first.
  auto bad = [&](std::string_view what) {
    r.kind = RequestHead::kBad;
    r.bad_answer = Refusal(what);
    return r;
  };
  std::string_view head = buf.substr(0, end);
  std::size_t nl = head.find('\n');
  std::string_view line = TrimCR(head.substr(0, nl));
  std::size_t s1 = line.find(' ');
  if (s1 == std::string_view::npos) return bad("400 Bad Request");
  std::size_t s2 = line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return bad("400 Bad Request");
  // For "GET /a?x=1 HTTP/1.1" s1 is 3 and s2 is 10, giving a target of 6 characters. An extra
  // space ends up in `proto`, which ParseVersion then refuses.
  std::string_view method = line.substr(0, s1), target = line.substr(s1 + 1, s2 - s1 - 1), proto = line.substr(s2 + 1);
  int major = 0;
  if (!ParseVersion(proto, major, r.minor)) return bad("400 Bad Request");
  // A line starting with a space gives an empty method, which the character loop would accept.
  if (method.empty()) return bad("400 Bad Request");
  for (char c : method)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return bad("400 Bad Request");
  if (major != 1) return bad("505 HTTP Version Not Supported: unsupported protocol version");
  r.method = method;
  if (target.empty()) return bad("400 Bad Request");
  // A CONNECT target without a leading slash, such as "h:443", matches neither branch and leaves
  // `path` empty.
  if (target.front() == '/') r.path = target.substr(0, target.find('?'));
  else if (method != "CONNECT") {
    // An absolute URL; only its path matters here.
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return bad("400 Bad Request");
    std::size_t slash = target.find('/', scheme + 3);
    r.path = slash == std::string_view::npos ? "/" : target.substr(slash, target.find('?', slash) - slash);
  }

  bool have_host = false, keep_alive = false, close = false;
  std::size_t pos = nl + 1;
  while (pos < end) {
    // Always finds a line feed, because `head` ends with the one that closes the blank line.
    std::size_t e = head.find('\n', pos);
    std::string_view h = TrimCR(head.substr(pos, e - pos));
    pos = e + 1;
    if (h.empty()) break;
    std::size_t colon = h.find(':');
    // A continuation line starting with a space is refused too: here if it has no colon, otherwise
    // by the name check below.
    if (colon == std::string_view::npos || colon == 0) return bad("400 Bad Request");
    std::string_view name = h.substr(0, colon), value = base::Trim(h.substr(colon + 1), base::kHttpSpace);
    for (char c : name)
      if (!IsTokenChar(static_cast<unsigned char>(c))) return bad("400 Bad Request");
    if (base::EqualFold(name, "Host")) have_host = true;
    else if (base::EqualFold(name, "Connection")) {
      close = close || base::EqualFold(value, "close");
      keep_alive = keep_alive || base::EqualFold(value, "keep-alive");
    } else if (base::EqualFold(name, "Content-Length")) {
      long long n = -1;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be a number: "12x" stops early, an empty or overflowing value sets
      // `ec`, and "-1" is caught by the sign test.
      if (ec != std::errc() || p != value.data() + value.size() || n < 0)
        return bad("400 Bad Request: bad Content-Length");
      r.content_length = n;
    } else if (base::EqualFold(name, "Transfer-Encoding")) {
      if (!base::EqualFold(value, "chunked")) return bad("501 Not Implemented: unsupported transfer encoding");
      r.chunked = true;
    }
  }
  if (r.minor >= 1 && !have_host && method != "CONNECT") return bad("400 Bad Request: missing required Host header");
  // `close` wins over keep-alive, and HTTP/1.0 closes unless keep-alive was asked for. A chunked
  // body is not decoded here, so its end, and with it the next request, could not be found.
  r.close = close || (r.minor == 0 && !keep_alive) || r.chunked;
  r.kind = RequestHead::kOk;
  return r;
}

// Uses the same kConnected text that ParseConnectAnswer compares with. The gob stream starts right
// after the second line feed.
std::string ConnectedAnswer() { return "HTTP/1.0 " + std::string(kConnected) + "\n\n"; }

std::string MustConnectAnswer(int minor, std::string_view date) {
  return Plain(minor, "405 Method Not Allowed", date, "405 must CONNECT\n", false);
}

std::string NotFoundAnswer(int minor, std::string_view date) {
  return Plain(minor, "404 Not Found", date, "404 page not found\n", true);
}

// Not built with Plain because the headers come in another order. `body` is inserted as is, so its
// text must already be escaped.
std::string HtmlAnswer(int minor, std::string_view date, std::string_view body) {
  std::string out = minor == 0 ? "HTTP/1.0 200 OK\r\nDate: " : "HTTP/1.1 200 OK\r\nDate: ";
  out.append(date).append("\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append("\r\nContent-Type: text/html; charset=utf-8\r\n\r\n").append(body);
  return out;
}

}  // namespace rpc::http
