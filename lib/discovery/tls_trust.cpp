#include "discovery/tls_trust.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "tls/certs.hpp"

namespace discovery::detail {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The certificate in the first PEM block of `text`, whatever the block's type says; null when there
// is no block or it does not hold exactly one certificate.
tls::X509Ptr FirstBlockCertificate(const std::string& text, bool& any_block) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  tls::X509Ptr cert;
  any_block = PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
  if (any_block) {
    const unsigned char* p = data;
    cert.reset(d2i_X509(nullptr, &p, len));
    if (cert && p != data + len) cert.reset();  // trailing bytes: not one certificate
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return cert;
}

}  // namespace

base::Result<std::string> ServerCertCommonName(const std::string& path) {
  auto text = tls::ReadFileText(path);
  if (!text.ok()) return text.error();
  bool any_block = false;
  tls::X509Ptr cert = FirstBlockCertificate(*text, any_block);
  if (!any_block) return base::NewError("no PEM block in " + path);
  if (!cert) return base::NewError("x509: malformed certificate in " + path);
  // When a subject names several common names, the last one counts.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  std::string cn;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, v);
    if (n < 0) continue;
    cn.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return cn;
}

base::Result<std::string> TrustedCaBundle(const std::string& dir) {
  auto certs = tls::LoadTrustDir(dir);
  if (!certs.ok()) return certs.error();
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  for (const tls::X509Ptr& cert : *certs) PEM_write_bio_X509(out.get(), cert.get());
  char* p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace discovery::detail
