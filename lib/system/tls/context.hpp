// TLS contexts for both roles over OpenSSL, TLS 1.2 to 1.3 only.
//
// Server: required client certificates verified against a trust set and valid for client
// authentication, an optional TLS 1.2 suite list (the server's choice, in list order), ALPN in the
// server's order of preference, and the server's key pair.
// Client: the server's certificate verified against a trust set only (never the system store); the
// name it must carry is given per connection (Stream); an optional client key pair and ALPN list.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "tls/certs.hpp"

namespace tls {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct ServerSettings {
  TrustSet client_cas;                       // the trusted issuers of client certificates
  std::vector<std::uint16_t> cipher_suites;  // TLS 1.2 suites in order; empty: the library's defaults
};

// Builds the context and loads the key pair (certificate chain file, then key file). `alpn` lists
// the protocols the serving program speaks, most preferred first: a client that offers ALPN but
// none of these is refused, one that offers no ALPN gets none; empty: ALPN is not answered. Errors
// are in the peers' words ("open <file>: no such file or directory", "tls: private key does not
// match public key").
base::Result<SslCtxPtr> NewServerContext(const ServerSettings& settings, const std::string& cert_file,
                                         const std::string& key_file, const std::vector<std::string>& alpn = {});

struct ClientSettings {
  TrustSet roots;                   // the only trust anchors of the server's chain
  std::optional<KeyPair> key_pair;  // presented when the server asks for a certificate
  std::vector<std::string> alpn;    // offered in this order; empty: no ALPN
};

// The client context; the expected server name is per connection (Stream's client constructor).
base::Result<SslCtxPtr> NewClientContext(const ClientSettings& settings);

// Puts the pair into `ctx`. Errors: "tls: failed to parse certificate: unsupported certificate",
// "tls: private key does not match public key".
base::Error UseKeyPair(SSL_CTX* ctx, const KeyPair& pair);

// Makes the certificates of `set` the trust anchors of `ctx`'s store (self-signed or not).
void AddTrustAnchors(SSL_CTX* ctx, const TrustSet& set);

// The HTTP/2 rules for an explicit suite list: an error in the peers' words, or null.
base::Error CheckHttp2Suites(const std::vector<std::uint16_t>& suites);

// Whether RFC 7540 Appendix A prohibits the suite for HTTP/2.
bool IsBadHttp2Cipher(std::uint16_t suite);

}  // namespace tls
