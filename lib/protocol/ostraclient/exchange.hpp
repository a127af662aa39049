// One request and its answer over a connection of their own (plain TCP for an http URL, TLS over our
// client context for https), closed after the answer: the request line and headers as the caller
// gave them (with Host, Content-Length and "Connection: close"), the answer read by Beast's parser
// with its header block and body capped before they are buffered. A redirect's body is not read.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "ostraclient/url.hpp"

namespace ostraclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Well above any record OSTRA, its token service or its dashboard answers with (a few kilobytes).
inline constexpr std::size_t kMaxAnswerBody = 16 << 20;
inline constexpr std::size_t kMaxAnswerHeader = 64 << 10;

struct HopRequest {
  std::string method;
  Url url;
  HeaderList headers;
  std::string body;
};

struct Answer {
  long status = 0;
  std::string location;  // of a redirect status (301, 302, 303, 307, 308) only; its body is not read
  std::string body;
  std::string body_error;  // the final answer's head arrived, its body did not (whole): why
};

// What has arrived so far, for a time-out's text and to tell a body cut short from no answer.
struct Progress {
  long status = 0;  // of the final answer once its head is read (not of a redirect)
  std::size_t body_bytes = 0;
};

// The status codes that name another URL to try.
bool IsRedirect(long status);

// Errors are reasons without the "<Op> \"<url>\": " prefix: the dial's ("dial tcp ...: connect:
// connection refused"), the handshake's (see handshake.hpp), "EOF" when the server closes before
// answering, "unexpected EOF" when it closes within the head, the header cap's refusal. Once the
// final answer's head is in, a failure of its body is the answer's body_error instead ("unexpected
// EOF", the body cap's refusal, a broken chunk).
boost::asio::awaitable<base::Result<Answer>> Exchange(SSL_CTX* ctx, const HopRequest& request, Progress& progress);

}  // namespace ostraclient
