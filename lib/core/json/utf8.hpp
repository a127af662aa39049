// UTF-8 decoding with the peer's verdicts (its utf8.DecodeRune): the first invalid byte of a
// sequence counts alone, surrogates and overlong forms are invalid. Internal to the JSON code.
#pragma once

#include <cstddef>
#include <string>

namespace base::json_detail {

// Length (2-4) of the valid multi-byte sequence at p (p[0] >= 0x80), or 0 when it is not valid.
inline std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t n) {
  const unsigned char b0 = p[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // accepted range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) len = 2;
  else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    else if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    else if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (p[k] < 0x80 || p[k] > 0xbf) return 0;
  return len;
}

inline constexpr char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD

}  // namespace base::json_detail
