// Finds and checks the first JSON value of a body the way the peer's stream decoder does: leading
// white space skipped, the value's syntax checked to its end, nothing after it read. Errors carry
// the peer's texts ("EOF", "unexpected EOF", "invalid character 'x' after object key", ...).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base::json_detail {

inline constexpr std::size_t kMaxDepth = 10000;

struct ScanResult {
  std::size_t begin = 0;  // first byte of the value
  std::size_t end = 0;    // one past its last byte
  Error error;            // set when there is no complete, well-formed value
};

ScanResult ScanValue(std::string_view body);

// The peer's quoting of an offending byte in syntax errors: 'x', '"', '\'', '\n', '\x00', 'ÿ'.
std::string QuoteChar(unsigned char c);

}  // namespace base::json_detail
