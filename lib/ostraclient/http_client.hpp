// The HTTPS client both agents use for every call to OSTRA: mutual TLS with a trust set of our own
// (never the system's), TLS 1.2 to 1.3, the request URL's host checked against the server's
// certificate, one overall time limit per request, no proxy. One connection per request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "tls/certs.hpp"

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

class AgentHttpClient {
 public:
  // No roots and no certificate: every HTTPS call fails verification.
  AgentHttpClient();
  explicit AgentHttpClient(ClientSettings settings);

  // Blocking; call from a blocking thread (runtime::Runtime::Offload). Transport failures
  // (refused, TLS, time-out) are errors; any HTTP status is a reply.
  base::Result<HttpReply> Do(const std::string& method, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body) const;

 private:
  // Shared read-only by every request in flight.
  std::shared_ptr<const ClientSettings> settings_;
};

}  // namespace ostraclient
