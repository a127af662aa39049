/*
 * Chains file reading, PEM parsing and name lookup; the first step that fails ends the chain with
 * its own error.
 */
#include "discovery/tls_trust.hpp"

#include "base/file.hpp"
#include "tls/certs.hpp"

namespace discovery::detail {

base::Result<std::string> ServerCertCommonName(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  auto cert = tls::FirstBlockCertificate(*text);
  if (!cert.ok()) return cert.error();
  return tls::CommonName(cert->get());
}

}  // namespace discovery::detail
