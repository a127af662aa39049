#include "ostraclient/ostraclient.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <mutex>

#include "clog/clog.hpp"
#include "tls/context.hpp"

namespace ostraclient {
namespace {

struct Published {
  std::mutex mu;
  std::shared_ptr<const AgentHttpClient> client = std::make_shared<const AgentHttpClient>();
  std::string dns_name;
};

Published& State() {
  static Published* p = new Published;  // outlives every thread that might still make a call at exit
  return *p;
}

// Why the DER of a block is not a certificate, in the peers' words: a block that is a SEQUENCE but
// does not open with one (a private key, say) has no to-be-signed part.
std::string MalformedReason(const unsigned char* der, long len) {
  const unsigned char* p = der;
  long inner = 0;
  int tag = 0, cls = 0;
  int r = ASN1_get_object(&p, &inner, &tag, &cls, len);
  ERR_clear_error();
  if ((r & 0x80) != 0 || tag != V_ASN1_SEQUENCE || inner < 1) return "x509: malformed certificate";
  if (*p != (V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED)) return "x509: malformed tbs certificate";
  return "x509: malformed certificate";
}

// The first PEM block of `pem` parsed as a certificate, whatever its type line says.
base::Result<tls::X509Ptr> FirstBlockCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return base::NewError("tls: failed to find any PEM data in certificate input");
  }
  const unsigned char* p = data;
  tls::X509Ptr cert(d2i_X509(nullptr, &p, len));
  std::string reason;
  if (!cert) reason = MalformedReason(data, len);
  else if (p != data + len) reason = "x509: trailing data";
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  if (!reason.empty()) return base::NewError(reason);
  return cert;
}

// The subject's common name; with several, the last one, as the peers read it.
std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  std::string cn;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    if (n < 0) continue;
    cn.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return cn;
}

// The pair as the client will present it, or why it cannot be: the key must belong to the leaf.
base::Result<tls::KeyPair> CheckedKeyPair(const Paths& paths) {
  auto pair = tls::LoadKeyPair(paths.server_cert, paths.server_key);
  if (!pair.ok()) return pair.error();
  tls::SslCtxPtr scratch(SSL_CTX_new(TLS_client_method()));
  if (!scratch) return base::NewError("tls: cannot create a TLS context");
  if (base::Error err = tls::UseKeyPair(scratch.get(), *pair)) return err;
  return std::move(*pair);
}

void Publish(std::shared_ptr<const AgentHttpClient> client) {
  Published& s = State();
  std::lock_guard lock(s.mu);
  s.client = std::move(client);
}

}  // namespace

std::shared_ptr<const AgentHttpClient> agentHTTPClient() {
  Published& s = State();
  std::lock_guard lock(s.mu);
  return s.client;
}

std::string serverDNSName() {
  Published& s = State();
  std::lock_guard lock(s.mu);
  return s.dns_name;
}

base::Error InitClient(Program program, const Paths& paths) {
  std::size_t entries = 0;
  tls::TrustDirEvents events;
  events.list_failed = [&](const base::Error& err) {
    clog::Errorf("Error while reading directory %s %v ", paths.cert_dir, err);
  };
  events.read_failed = [](const std::string& path, const base::Error& err) {
    clog::Errorf("Error while reading file %s with error %v", path, err);
  };
  events.file_read = [&](const std::string& path) {
    ++entries;
    clog::Debugf("Adding file %s to caCertPool in agent client ", path);
  };
  // Every entry is read before anything else is looked at, so an empty directory reads nothing and
  // counting the entries read is counting the entries listed.
  auto roots = tls::LoadTrustDir(paths.cert_dir, events);
  if (!roots.ok()) return roots.error();
  if (program == Program::Hubward && entries == 0) return base::NewError("grovex is not configred");

  auto cert_pem = tls::ReadFileText(paths.server_cert);
  if (!cert_pem.ok()) return cert_pem.error();
  auto leaf = FirstBlockCertificate(*cert_pem);
  if (!leaf.ok()) {
    clog::Errorf("Error while parsing client cert %s\n", leaf.error());
    return leaf.error();
  }
  std::string dns_name = CommonName(leaf->get());
  {
    Published& s = State();
    std::lock_guard lock(s.mu);
    s.dns_name = dns_name;
  }
  auto key_pem = tls::ReadFileText(paths.server_key);
  if (!key_pem.ok()) return key_pem.error();

  auto pair = CheckedKeyPair(paths);
  ClientSettings settings;
  settings.roots = std::move(*roots);
  if (pair.ok()) settings.key_pair = std::move(*pair);
  Publish(std::make_shared<const AgentHttpClient>(std::move(settings)));
  clog::Debugf("brel server dns name from cert is %s\n", dns_name);
  return pair.error();
}

}  // namespace ostraclient
