// ASCII-only text helpers for protocol tokens (header names and values, media types, config lines),
// where the peers compare and trim bytes, not Unicode.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kHttpSpace = " \t";            // optional white space of HTTP
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";   // isspace in the C locale

inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Equal under ASCII case folding.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// The value of a hexadecimal digit, or -1 for any other byte.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s without the leading and trailing bytes that are in `cutset`.
inline std::string_view Trim(std::string_view s, std::string_view cutset) {
  const std::size_t first = s.find_first_not_of(cutset);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(cutset) - first + 1);
}

}  // namespace base
