/*
 * Builds the OpenSSL context that server connections share, from PEM files and a TlsSettings
 * value. NewServerContext reads both files first, then sets protocol limits, suites, client
 * verification and ALPN, and loads the key pair last, returning an error at the first of its
 * checks that fails. ReadFileText and ParseCertificates supply its input. CheckHttp2Suites is a
 * separate check of the suite list that NewServerContext does not call. OpenSSL's error queue
 * belongs to the thread, so functions here clear it after calls that may fail, keeping old entries
 * away from later connections.
 */
#include "server/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/stdlog.hpp"
#include "tlscipher/tlscipher.hpp"

namespace hubward::server {
namespace {

constexpr unsigned char kAlpnH2[] = "h2";
constexpr unsigned char kAlpnHttp11[] = "http/1.1";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Server preference: "h2" first, then "http/1.1"; a client offering neither is refused.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // The lengths leave out the terminating NUL, since ALPN names travel with a length byte and no
  // terminator.
  const std::pair<const unsigned char*, unsigned char> ours[] = {{kAlpnH2, 2}, {kAlpnHttp11, 8}};
  // Looping over our names on the outside is what gives the server's order priority. For a client
  // list of "http/1.1" then "h2", the first pass skips 1 + 8 bytes, finds "h2" at offset 9 and
  // selects it.
  for (auto [proto, len] : ours) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned char n = in[i];
      // An entry whose length runs past the list ends this pass before memcmp could read beyond
      // the buffer.
      if (i + 1 + n > inlen) break;
      if (n == len && std::memcmp(in + i + 1, proto, len) == 0) {
        *out = in + i + 1;
        *outlen = n;
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

base::Result<std::string> ReadFileText(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::NewError(base::PathErrorText("open", path, errno));
  std::string data;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno. Opening a directory can succeed and fail only
  // at the read, so both steps report errors.
  int err = errno;
  std::fclose(f);
  if (failed) return base::NewError(base::PathErrorText("read", path, err));
  return data;
}

std::vector<X509Ptr> ParseCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Each pass takes one PEM block. The loop ends when no further block can be read, at the end of
  // the input or at a malformed block, and keeps the certificates found so far.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      // d2i_X509 advances the pointer it is given, so it gets a copy and data still holds the
      // address to free. A block that does not decode is skipped.
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len)) out.emplace_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Reaching the end of the PEM text itself leaves an error in the queue.
  ERR_clear_error();
  return out;
}

bool IsBadHttp2Cipher(std::uint16_t suite) {
  // Only the AEAD suites with ephemeral key exchange are allowed; every other suite of the cipher
  // table (RC4, 3DES, CBC, and GCM with static RSA key exchange) is on the prohibited list.
  switch (suite) {
    case 0xC02F: case 0xC02B: case 0xC030: case 0xC02C: case 0xCCA8: case 0xCCA9:
    case 0x009E: case 0x009F: case 0xCCAA:
    case 0x1301: case 0x1302: case 0x1303:
      return false;
    default:
      // Codes not listed above count as prohibited, including unknown ones.
      return true;
  }
}

base::Error CheckHttp2Suites(const std::vector<std::uint16_t>& suites) {
  // An empty list means the library's defaults, which are not checked here.
  if (suites.empty()) return nullptr;
  bool have_required = false;
  bool saw_bad = false;
  // Approved suites must all come before unapproved ones. With {0x0005, 0xC02F} the first entry
  // sets saw_bad and the second is reported at index 1, although the required suite is present.
  // With {0xC02F, 0x0005} the result is null.
  for (std::size_t i = 0; i < suites.size(); ++i) {
    std::uint16_t cs = suites[i];
    if (cs == 0xC02F || cs == 0xC02B) have_required = true;
    if (IsBadHttp2Cipher(cs)) {
      saw_bad = true;
    } else if (saw_bad) {
      char text[320];
      std::snprintf(text, sizeof text,
                    "http2: TLSConfig.CipherSuites index %zu contains an HTTP/2-approved cipher suite "
                    "(%#06x), but it comes after unapproved cipher suites. With this configuration, "
                    "clients that don't support previous, approved cipher suites from this list will fail.",
                    i, static_cast<unsigned>(cs));
      return base::NewError(text);
    }
  }
  if (!have_required) {
    return base::NewError(
        "http2: TLSConfig.CipherSuites is missing an HTTP/2-required AES_128_GCM_SHA256 cipher (need at "
        "least one of TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 or TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256).");
  }
  return nullptr;
}

base::Result<SslCtxPtr> NewServerContext(const TlsSettings& settings, const std::string& cert_file,
                                         const std::string& key_file) {
  auto cert_pem = ReadFileText(cert_file);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = ReadFileText(key_file);
  if (!key_pem.ok()) return key_pem.error();

  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return base::NewError("tls: cannot create a TLS context");
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // TlsStream::Write depends on partial writes to advance by what was accepted. The moving-buffer
  // mode lets a retry pass the same bytes from another address, and released buffers keep idle
  // connections small.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                          SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Resumption through stateless tickets only: a server-side cache would keep every session (with
  // its client certificate) in memory.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  static constexpr unsigned char kSessionContext[] = "hubward";
  // With client certificates requested, OpenSSL refuses to resume a session unless a context id is
  // set. The length leaves out the NUL.
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_num_tickets(c, 1);

  if (!settings.cipher_suites.empty()) {
    // OpenSSL keeps one entry per suite; the list only ever affects which suite this server picks,
    // in file order, and is never sent to the client.
    std::string list;
    // Codes without an OpenSSL name are dropped, so the call below fails only if no usable suite
    // remains. This list governs TLS 1.2; TLS 1.3 suites are configured separately in OpenSSL.
    for (std::uint16_t code : settings.cipher_suites) {
      if (auto name = tlscipher::OpenSSLName(code)) {
        if (!list.empty()) list.push_back(':');
        list.append(*name);
      }
    }
    if (SSL_CTX_set_cipher_list(c, list.c_str()) != 1) {
      ERR_clear_error();
      return base::NewError("tls: no supported cipher suite in the configured list");
    }
    // Without this option the client's order would decide. It is set only for a configured list.
    SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }

  // Client certificates: required, chained to a pooled issuer (any pooled certificate is a trust
  // anchor, self-signed or not), and fit for client authentication.
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  STACK_OF(X509_NAME)* ca_names = sk_X509_NAME_new_null();
  for (const X509Ptr& ca : settings.client_cas) {
    // The store takes its own reference, so the settings may be destroyed once the context is
    // built.
    X509_STORE_add_cert(store, ca.get());
    if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca.get()))) sk_X509_NAME_push(ca_names, name);
  }
  ERR_clear_error();  // duplicates in the pool are not an error
  // Hands ownership of the name stack to the context, so it must not be freed here. The names are
  // sent to clients as a hint for choosing a certificate.
  SSL_CTX_set_client_CA_list(c, ca_names);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(c);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_CLIENT);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);

  // The key pair.
  std::vector<X509Ptr> chain = ParseCertificates(*cert_pem);
  if (chain.empty()) return base::NewError("tls: failed to find any PEM data in certificate input");
  BioPtr key_bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (key == nullptr) return base::NewError("tls: failed to find any PEM data in key input");
  // The first certificate in the file must be the server's own; the rest are sent as its chain.
  // The add1 call takes its own reference, so the vector can still free its entries.
  bool ok = SSL_CTX_use_certificate(c, chain.front().get()) == 1;
  for (std::size_t i = 1; ok && i < chain.size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(c, chain[i].get()) == 1;
  }
  if (!ok) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return base::NewError("tls: failed to parse certificate: unsupported certificate");
  }
  // The certificate has to be loaded before this, because the check compares the key with it.
  bool key_ok = SSL_CTX_use_PrivateKey(c, key) == 1 && SSL_CTX_check_private_key(c) == 1;
  // The context holds its own reference to the key, so ours is released on success and failure
  // alike.
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!key_ok) return base::NewError("tls: private key does not match public key");
  return ctx;
}

}  // namespace hubward::server
