// JSON string writing with the peer's escaping: HTML-sensitive bytes, control characters,
// U+2028/U+2029 and invalid UTF-8 (each bad byte as \ufffd).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/utf8.hpp"

namespace base {
namespace json_detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are: printable, not '"', '\\', '<', '>' or '&'.
struct SafeAscii {
  bool safe[128];
  constexpr SafeAscii() : safe() {
    for (int c = 0; c < 128; ++c) safe[c] = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr SafeAscii kSafe;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;
// The XOR turns bytes equal to c into zero, and subtracting 1 from a zero byte sets its high bit:
// 0x22 against 0x22 gives 0x00, then 0xff. A borrow can also mark the byte above a match, which
// does no harm to a yes/no answer.
constexpr bool HasByte(std::uint64_t w, unsigned char c) {
  const std::uint64_t x = w ^ (kOnes * c);
  return ((x - kOnes) & ~x & kHigh) != 0;
}
// Whether all eight bytes of w are written as they are.
constexpr bool AllSafe(std::uint64_t w) {
  // The middle test finds control bytes: 0x1f - 0x20 borrows and sets the high bit, 0x20 - 0x20
  // does not.
  return (w & kHigh) == 0 && ((w - kOnes * 0x20) & ~w & kHigh) == 0 && !HasByte(w, '"') && !HasByte(w, '\\') &&
         !HasByte(w, '<') && !HasByte(w, '>') && !HasByte(w, '&');
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  // Copies the pending unescaped run [start, i). It leaves start alone, so each caller must move
  // start past the escaped bytes or they would be copied again.
  auto flush = [&] { out.append(s, start, i - start); };
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!AllSafe(w)) break;
      i += 8;
    }
    // The eight-byte steps can land exactly on n, where p[i] would be out of range.
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (kSafe.safe[b]) {
        ++i;
        continue;
      }
      flush();
      out.push_back('\\');
      switch (b) {
        case '\\': case '"': out.push_back(static_cast<char>(b)); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default:
          out.append("u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xf]);
      }
      start = ++i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // A valid sequence led by 0xe2 is three bytes long, so both reads stay inside the input. The
    // mask accepts 0xa8 and 0xa9, whose low digit, 8 or 9, completes the escape.
    if (b == 0xe2 && p[i + 1] == 0x80 && (p[i + 2] & 0xfe) == 0xa8) {  // U+2028, U+2029
      flush();
      out.append("\\u202");
      out.push_back(kHex[p[i + 2] & 0xf]);
      start = i += 3;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

}  // namespace json_detail

void JsonAppendString(std::string& out, std::string_view s) { json_detail::AppendString(out, s); }

}  // namespace base
