/*
 * Reads the two inputs of the directory's TLS check from disk: the common name of the server's own
 * certificate, and the trust directory's certificates joined into one PEM text.
 */
#include "discovery/tls_trust.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/file.hpp"
#include "tls/certs.hpp"

namespace discovery::detail {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

}  // namespace

base::Result<std::string> ServerCertCommonName(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  auto cert = tls::FirstBlockCertificate(*text);
  if (!cert.ok()) return cert.error();
  return tls::CommonName(cert->get());
}

base::Result<std::string> TrustedCaBundle(const std::string& dir) {
  auto certs = tls::LoadTrustDir(dir);
  if (!certs.ok()) return certs.error();
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  for (const tls::X509Ptr& cert : *certs) PEM_write_bio_X509(out.get(), cert.get());
  char* p = nullptr;
  // p points into memory the BIO owns, so the text is copied out before the BIO is freed.
  long n = BIO_get_mem_data(out.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace discovery::detail
