// The server's TLS settings: required client certificates verified against the trusted-issuer pool
// and valid for client authentication, TLS 1.2 to 1.3, the configured TLS 1.2 suite list, ALPN "h2"
// then "http/1.1", and the server's key pair.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace hubward::server {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct TlsSettings {
  std::vector<X509Ptr> client_cas;           // the trusted issuers of client certificates
  std::vector<std::uint16_t> cipher_suites;  // TLS 1.2 suites in order; empty: the library's defaults
};

// The whole file; errors in the peers' words ("open <file>: ...", "read <file>: is a directory").
base::Result<std::string> ReadFileText(const std::string& path);

// Every certificate of every PEM block "CERTIFICATE" (without headers) in `pem`; others skipped.
std::vector<X509Ptr> ParseCertificates(const std::string& pem);

// The HTTP/2 rules for an explicit suite list: an error in the peers' words, or null.
base::Error CheckHttp2Suites(const std::vector<std::uint16_t>& suites);

// Whether RFC 7540 Appendix A prohibits the suite for HTTP/2.
bool IsBadHttp2Cipher(std::uint16_t suite);

// Builds the context and loads the key pair (certificate chain file, then key file). Errors are in
// the peers' words ("open <file>: no such file or directory", "tls: private key does not match
// public key").
base::Result<SslCtxPtr> NewServerContext(const TlsSettings& settings, const std::string& cert_file,
                                         const std::string& key_file);

}  // namespace hubward::server
