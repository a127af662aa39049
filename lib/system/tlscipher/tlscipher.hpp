// The TLS 1.2 cipher suite list of an agent, read from its cipher file: one standard suite name per
// line, trimmed; unknown lines skipped silently; file order and duplicates kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tlscipher {

// The file behind a selector ("agent" => the front agent's cipher file); empty for an unknown one.
std::string ConfigPath(std::string_view selector);

// The suite code points listed in the selector's file, or the read error.
base::Result<std::vector<std::uint16_t>> GetCipherSuit(std::string_view selector);

// Reads the whole file and splits it at line feeds. On failure prints
// "Error reading config file <error>" on standard output and returns the error.
base::Result<std::vector<std::string>> readConfigFile(const std::string& path);

// Maps trimmed lines to code points; lines that are not one of the known names are skipped.
std::vector<std::uint16_t> getCipherSuits(const std::vector<std::string>& lines);

// The standard (IANA) name of a known suite, or nullopt.
std::optional<std::string_view> SuiteName(std::uint16_t code);

// OpenSSL's name for a known suite (e.g. "ECDHE-RSA-AES128-GCM-SHA256"), or nullopt.
std::optional<std::string_view> OpenSSLName(std::uint16_t code);

}  // namespace tlscipher
