#include "tls/context.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>

#include "tlscipher/tlscipher.hpp"

namespace tls {
namespace {

// ALPN lists in their wire form (length-prefixed names), kept with the context that uses them.
base::Result<std::string> AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const std::string& p : protos) {
    if (p.empty() || p.size() > 255) return base::NewError("tls: invalid ALPN protocol \"" + p + "\"");
    wire.push_back(static_cast<char>(p.size()));
    wire.append(p);
  }
  return wire;
}

int AlpnIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(ptr);
      });
  return index;
}

// The first of the server's protocols that the client offers.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* ours = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  int r = SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(ours->data()),
                                static_cast<unsigned int>(ours->size()), in, inlen);
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// What both roles share: the versions, no renegotiation or compression, and the write modes the
// stream relies on (it may retry a write with the rest of its data at another address).
base::Result<SslCtxPtr> NewContext(const SSL_METHOD* method) {
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) return base::NewError("tls: cannot create a TLS context");
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                          SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace

void AddTrustAnchors(SSL_CTX* ctx, const TrustSet& set) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const X509Ptr& cert : set) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();  // duplicates in the set are not an error
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
}

base::Error UseKeyPair(SSL_CTX* ctx, const KeyPair& pair) {
  bool ok = !pair.chain.empty() && SSL_CTX_use_certificate(ctx, pair.chain.front().get()) == 1;
  for (std::size_t i = 1; ok && i < pair.chain.size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(ctx, pair.chain[i].get()) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return base::NewError("tls: failed to parse certificate: unsupported certificate");
  }
  bool key_ok = SSL_CTX_use_PrivateKey(ctx, pair.key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  ERR_clear_error();
  if (!key_ok) return base::NewError("tls: private key does not match public key");
  return nullptr;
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
      return true;
  }
}

base::Error CheckHttp2Suites(const std::vector<std::uint16_t>& suites) {
  if (suites.empty()) return nullptr;
  bool have_required = false;
  bool saw_bad = false;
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

base::Result<SslCtxPtr> NewServerContext(const ServerSettings& settings, const std::string& cert_file,
                                         const std::string& key_file, const std::vector<std::string>& protos) {
  auto pair = LoadKeyPair(cert_file, key_file);
  if (!pair.ok()) return pair.error();
  auto alpn = AlpnWire(protos);
  if (!alpn.ok()) return alpn.error();

  auto made = NewContext(TLS_server_method());
  if (!made.ok()) return made.error();
  SslCtxPtr ctx = std::move(*made);
  SSL_CTX* c = ctx.get();
  // Resumption through stateless tickets only: a server-side cache would keep every session (with
  // its client certificate) in memory.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  static constexpr unsigned char kSessionContext[] = "vorlin";
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_num_tickets(c, 1);

  if (!settings.cipher_suites.empty()) {
    // OpenSSL keeps one entry per suite; the list only ever affects which suite this server picks,
    // in file order, and is never sent to the client.
    std::string list;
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
    SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }

  // Client certificates: required, chained to a trusted issuer, and fit for client authentication.
  AddTrustAnchors(c, settings.client_cas);
  STACK_OF(X509_NAME)* ca_names = sk_X509_NAME_new_null();
  for (const X509Ptr& ca : settings.client_cas) {
    if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca.get()))) sk_X509_NAME_push(ca_names, name);
  }
  SSL_CTX_set_client_CA_list(c, ca_names);
  X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(c), X509_PURPOSE_SSL_CLIENT);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  if (!alpn->empty()) {
    auto* wire = new std::string(std::move(*alpn));
    SSL_CTX_set_ex_data(c, AlpnIndex(), wire);
    SSL_CTX_set_alpn_select_cb(c, SelectAlpn, wire);
  }

  if (base::Error err = UseKeyPair(c, *pair)) return err;
  return ctx;
}

base::Result<SslCtxPtr> NewClientContext(const ClientSettings& settings) {
  auto alpn = AlpnWire(settings.alpn);
  if (!alpn.ok()) return alpn.error();
  auto made = NewContext(TLS_client_method());
  if (!made.ok()) return made.error();
  SslCtxPtr ctx = std::move(*made);
  SSL_CTX* c = ctx.get();
  // The store starts empty and the system's default paths are never loaded: only the given roots
  // can vouch for a server.
  AddTrustAnchors(c, settings.roots);
  X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(c), X509_PURPOSE_SSL_SERVER);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  if (!alpn->empty() &&
      SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(alpn->data()),
                              static_cast<unsigned int>(alpn->size())) != 0) {
    ERR_clear_error();
    return base::NewError("tls: cannot set the ALPN protocols");
  }
  if (settings.key_pair) {
    if (base::Error err = UseKeyPair(c, *settings.key_pair)) return err;
  }
  return ctx;
}

}  // namespace tls
