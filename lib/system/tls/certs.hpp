// Certificates and keys from PEM files: trust sets read from a certificate directory and key pairs
// (a certificate chain file and a key file). Errors are in the peers' words.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tls {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The certificates a peer's chain must lead to; every one is a trust anchor, self-signed or not.
using TrustSet = std::vector<X509Ptr>;

// The entry names of `dir` without "." and "..", sorted; errors "open <dir>: ..." or
// "readdirent <dir>: ...".
base::Result<std::vector<std::string>> ListDirectory(const std::string& dir);

// Every certificate of every PEM block "CERTIFICATE" (without headers) in `pem`; others skipped.
std::vector<X509Ptr> ParseCertificates(const std::string& pem);

// The certificate in the first PEM block of `pem`, whatever the block's type line says (the server
// certificate file names the server by its first block). Errors in the peers' words: "tls: failed to
// find any PEM data in certificate input", "x509: malformed tbs certificate" (a key, say), ...
base::Result<X509Ptr> FirstBlockCertificate(const std::string& pem);

// The subject's common name, "" when it has none; with several, the last one, as the peers read it.
std::string CommonName(X509* cert);

// What LoadTrustDir went through, for callers that log it in their own words. Unset members are
// skipped.
struct TrustDirEvents {
  std::function<void(const base::Error& err)> list_failed;                          // the listing failed
  std::function<void(const std::string& path, const base::Error& err)> read_failed;  // a file did not read
  std::function<void(const std::string& path)> file_read;  // a file read; its certificates follow
  // An entry that is neither a regular file nor a directory (a FIFO, a socket, a device), left out.
  // Unset: a line on standard error.
  std::function<void(const std::string& path, const std::string& why)> skipped;
};

// The most read from one entry of a trust directory (a distribution's whole CA bundle is a few
// hundred KiB).
inline constexpr std::size_t kMaxTrustFile = 4 * 1024 * 1024;

// Every certificate of every entry of `dir`, entries in name order, each read whole at `dir` + name
// (so `dir` ends in "/"). An entry that is not a regular file (after links are followed) and not a
// directory is skipped with `skipped`, never opened for a blocking read: a FIFO without a writer
// would hold the caller for ever. The first failure ends the load with its error: the listing's
// ("open <dir>: ..."), a file's ("read <path>: is a directory" for a subdirectory) or "read <path>:
// file larger than 4194304 bytes". A file without certificates adds nothing and is not an error.
base::Result<TrustSet> LoadTrustDir(const std::string& dir, const TrustDirEvents& events = {});

// A certificate chain (leaf first) and its private key.
struct KeyPair {
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
};

// Reads and parses the pair. Errors: the files' read errors (certificate file first), then
// "tls: failed to find any PEM data in certificate input" and "... in key input". Whether the key
// belongs to the certificate is checked when the pair is put into a context (UseKeyPair).
base::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file);

}  // namespace tls
