// The HTTPS client both agents use for every call to OSTRA: mutual TLS with a trust set of our own
// (never the system's), TLS 1.2 to 1.3, the request URL's host checked against the server's
// certificate and sent as SNI, one overall time limit per request on the program's clock, cut short
// by the program's stop, no proxy. One connection per request. Answers are capped (kMaxAnswerBody,
// kMaxAnswerHeader in exchange.hpp). Redirects (301, 302, 303, 307, 308) are followed up to 10 times;
// once a request has gone over https, no redirect may lead it anywhere else: a Location with another
// scheme fails the request before anything is sent to it. A plain http URL the caller chose (the
// environment's OSTRA_NOHTTPS) may be redirected to http or https.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "tls/certs.hpp"

namespace runtime {
class Runtime;
}

namespace ostraclient {

struct HttpReply {
  long status = 0;
  std::string body;
  // Set when the status line and headers arrived but the body could not be read whole (the peer
  // hung up, the time limit passed, a broken chunk): `status` is the peer's, `body` what arrived.
  std::string body_error;
};

struct ClientSettings {
  tls::TrustSet roots;                            // the only anchors a server's chain may lead to
  std::optional<tls::KeyPair> key_pair;           // presented when the server asks for one
  std::chrono::milliseconds timeout{300'000};     // connection, handshake, redirects and body together
};

inline constexpr int kMaxRedirects = 10;

struct ClientState;
struct OwnRuntime;

class AgentHttpClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // No roots and no certificate: every HTTPS call fails verification.
  AgentHttpClient();
  explicit AgentHttpClient(ClientSettings settings);

  // The request as a coroutine on `rt`'s loop, timed on `rt`'s clock and ended by its stop.
  // Transport failures (refused, TLS, time-out, a refused redirect, a head over its cap) are errors,
  // `<Op> "<url>": <reason>` with Op the method's word ("Post"); any HTTP status is a reply, with
  // body_error set when its body then failed (cut off, over its cap, the time limit).
  boost::asio::awaitable<base::Result<HttpReply>> Request(runtime::Runtime& rt, std::string method, std::string url,
                                                          Headers headers, std::string body) const;

  // The same, blocking the calling thread (main or a blocking thread, never a loop thread) until it
  // ends.
  base::Result<HttpReply> Do(runtime::Runtime& rt, const std::string& method, const std::string& url,
                             const Headers& headers, const std::string& body) const;

  // For callers without a runtime of their own (tests, tools): the request runs on a small runtime
  // the client starts on first use and stops when it goes. The programs pass theirs.
  base::Result<HttpReply> Do(const std::string& method, const std::string& url, const Headers& headers,
                             const std::string& body) const;

 private:
  // Shared read-only by every request in flight: the settings and the TLS context.
  std::shared_ptr<const ClientState> state_;
  // Held by the client only (never by a request's coroutine), so it is stopped from a caller's
  // thread when the last copy of the client goes.
  std::shared_ptr<OwnRuntime> own_;
};

}  // namespace ostraclient
