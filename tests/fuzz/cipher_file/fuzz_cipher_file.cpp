// The cipher file as the front agent reads it at start-up: split into lines, each trimmed line
// looked up among the known suite names, the list checked against HTTP/2's rules, and a server
// context built from it. The input is the whole file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "scratch_file.hpp"
#include "test_pki.hpp"
#include "tls/certs.hpp"
#include "tls/context.hpp"
#include "tlscipher/tlscipher.hpp"

namespace {

const testsupport::ScratchFile cipher_file("fuzz_cipher_file");

// The trusted issuers stay; each input brings its own suites.
tls::ServerSettings& Settings() {
  static tls::ServerSettings settings = [] {
    tls::ServerSettings s;
    auto ca = base::ReadFile(testpki::Get().ca_crt);
    if (ca.ok()) s.client_cas = tls::ParseCertificates(*ca);
    return s;
  }();
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  cipher_file.Write(input);
  auto lines = tlscipher::readConfigFile(cipher_file.path());
  if (!lines.ok()) __builtin_trap();

  // The lines are the file split at line feeds, nothing lost or added.
  std::string joined;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (i) joined.push_back('\n');
    joined += (*lines)[i];
  }
  if (joined != input) __builtin_trap();

  // Each suite comes from a line naming it, in file order.
  auto suites = tlscipher::getCipherSuits(*lines);
  std::size_t next = 0;
  for (std::uint16_t code : suites) {
    auto name = tlscipher::SuiteName(code);
    if (!name || !tlscipher::OpenSSLName(code)) __builtin_trap();
    while (next < lines->size() && base::Trim((*lines)[next], base::kAsciiSpace) != *name) ++next;
    if (next == lines->size()) __builtin_trap();
    ++next;
  }

  // An empty list leaves the library's defaults, the same for every such input; a context costs
  // milliseconds, so only the lists that reach the suite setting get one.
  if (suites.empty() || tls::CheckHttp2Suites(suites)) return 0;
  tls::ServerSettings& settings = Settings();
  settings.cipher_suites = std::move(suites);
  const auto& pki = testpki::Get();
  auto ctx = tls::NewServerContext(settings, pki.server_crt, pki.server_key, {"h2", "http/1.1"});
  // A list that passed the HTTP/2 check holds a suite every TLS library supports.
  if (!ctx.ok()) __builtin_trap();
  return 0;
}
