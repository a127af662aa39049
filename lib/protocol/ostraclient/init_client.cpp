/*
 * Reads the trust directory and the server's certificate and key, and builds from them the client
 * used for outbound calls. InitClient writes to `out` as it goes: the name once the certificate
 * has parsed, the client only at the end. BlockingDo wraps such a client as a plain function and
 * gives an answer whose body broke off an error type that IsBodyReadError recognises.
 */
#include "ostraclient/ostraclient.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "base/file.hpp"
#include "clog/clog.hpp"
#include "tls/certs.hpp"
#include "tls/context.hpp"

namespace ostraclient {
namespace {

constexpr std::string_view kBodyReadType = "*ostraclient.bodyReadError";

// The pair as the client will present it, or why it cannot be: the key must belong to the leaf.
base::Result<tls::KeyPair> CheckedKeyPair(const Paths& paths) {
  auto pair = tls::LoadKeyPair(paths.server_cert, paths.server_key);
  if (!pair.ok()) return pair.error();
  // The pair is tried on a throwaway context because AgentHttpClient reports such an error only
  // when a request is made, while start-up needs it now.
  tls::SslCtxPtr scratch(SSL_CTX_new(TLS_client_method()));
  if (!scratch) return base::NewError("tls: cannot create a TLS context");
  if (base::Error err = tls::UseKeyPair(scratch.get(), *pair)) return err;
  return std::move(*pair);
}

}  // namespace

base::Error BodyReadError(std::string text) { return base::NewTypedError(std::move(text), kBodyReadType); }

bool IsBodyReadError(const base::Error& err) { return err && err->TypeName() == kBodyReadType; }

HttpDo BlockingDo(std::shared_ptr<const AgentHttpClient> client, runtime::Runtime& rt) {
  // `rt` is captured by reference and must outlive the returned function; the client is kept alive
  // by its shared pointer.
  return [client = std::move(client), &rt](const std::string& method, const std::string& url, const Headers& headers,
                                          const std::string& body) -> base::Result<HttpReply> {
    auto reply = client->Do(rt, method, url, headers, body);
    if (!reply.ok()) return reply.error();
    // The peer's status and the part of the body that arrived are dropped here; the caller gets
    // only the error.
    if (!reply->body_error.empty()) return BodyReadError(std::move(reply->body_error));
    return HttpReply{reply->status, std::move(reply->body)};
  };
}

base::Error InitClient(Program program, Outbound& out, const Paths& paths) {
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

  auto cert_pem = base::ReadFile(paths.server_cert);
  if (!cert_pem.ok()) return cert_pem.error();
  auto leaf = tls::FirstBlockCertificate(*cert_pem);
  if (!leaf.ok()) {
    clog::Errorf("Error while parsing client cert %s\n", leaf.error());
    return leaf.error();
  }
  // Set before the key is read, so a key error further down leaves the name filled in.
  out.dns_name = tls::CommonName(leaf->get());
  auto key_pem = base::ReadFile(paths.server_key);
  if (!key_pem.ok()) return key_pem.error();

  auto pair = CheckedKeyPair(paths);
  ClientSettings settings;
  settings.roots = std::move(*roots);
  // A pair that failed its check is left out, as the constructor would otherwise make every
  // request fail with its error.
  if (pair.ok()) settings.key_pair = std::move(*pair);
  out.client = std::make_shared<const AgentHttpClient>(std::move(settings));
  clog::Debugf("brel server dns name from cert is %s\n", out.dns_name);
  return pair.error();
}

}  // namespace ostraclient
