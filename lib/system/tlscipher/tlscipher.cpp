/*
 * Turns a selector into TLS suite code points and translates single codes back into names.
 * GetCipherSuit runs the whole path: ConfigPath picks the file, readConfigFile splits it into
 * lines and getCipherSuits looks each one up in kSuites. SuiteName and OpenSSLName search the same
 * constant table by code, through FindCode.
 */
#include "tlscipher/tlscipher.hpp"

#include <array>
#include <cstdio>

#include "base/ascii.hpp"
#include "base/file.hpp"

namespace tlscipher {
namespace {

struct Suite {
  std::string_view name;
  std::uint16_t code;
  std::string_view openssl;
};

// The array size must equal the number of rows: a larger one would leave a row with an empty name
// and code 0, which getCipherSuits would match for a blank line. Names and codes are unique, so
// the first hit is the only one.
constexpr std::array<Suite, 22> kSuites{{
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005, "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A, "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F, "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C, "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C, "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D, "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007, "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011, "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012, "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013, "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014, "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027, "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
}};

// The pointer refers to the static table, so the views taken from it stay valid for the whole run.
const Suite* FindCode(std::uint16_t code) {
  for (const Suite& s : kSuites) {
    if (s.code == code) return &s;
  }
  return nullptr;
}

}  // namespace

std::string ConfigPath(std::string_view selector) {
  if (selector == "agent") return "/etc/opt/vorlin/hubward/cipher.config";
  return {};
}

base::Result<std::vector<std::string>> readConfigFile(const std::string& path) {
  auto file = base::ReadFile(path);
  if (!file) {
    std::printf("Error reading config file %s\n", file.error()->Error().c_str());
    // Standard output may be buffered when it is not a terminal; the flush puts the message out
    // now.
    std::fflush(stdout);
    return file.error();
  }
  const std::string& data = *file;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = data.find('\n', start);
    if (nl == std::string::npos) {
      // Whatever follows the last line feed counts as a line, even when empty: "a\nb\n" gives "a",
      // "b" and "".
      lines.emplace_back(data.substr(start));
      break;
    }
    lines.emplace_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<std::uint16_t> getCipherSuits(const std::vector<std::string>& lines) {
  std::vector<std::uint16_t> suites;
  for (const std::string& line : lines) {
    std::string_view name = base::Trim(line, base::kAsciiSpace);
    for (const Suite& s : kSuites) {
      // Exact, case-sensitive match on the standard name only: "TLS_RSA_WITH_AES_128_CBC_SHA"
      // gives 0x002F, "AES128-SHA" is skipped.
      if (s.name == name) {
        suites.push_back(s.code);
        break;
      }
    }
  }
  return suites;
}

base::Result<std::vector<std::uint16_t>> GetCipherSuit(std::string_view selector) {
  auto lines = readConfigFile(ConfigPath(selector));
  if (!lines.ok()) return lines.error();
  // A file that lists no known suite is a success with an empty list, not an error.
  return getCipherSuits(*lines);
}

std::optional<std::string_view> SuiteName(std::uint16_t code) {
  if (const Suite* s = FindCode(code)) return s->name;
  return std::nullopt;
}

std::optional<std::string_view> OpenSSLName(std::uint16_t code) {
  if (const Suite* s = FindCode(code)) return s->openssl;
  return std::nullopt;
}

}  // namespace tlscipher
