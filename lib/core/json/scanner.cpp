// The first-value scanner: a hand-written form of the peer's byte-at-a-time state machine that
// gives the same verdicts and texts, without a call per byte.
#include "json/scanner.hpp"

#include <vector>

#include "json/errors.hpp"

namespace base::json_detail {
namespace {

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes that need no attention inside a string: not '"', not '\\', not a control character.
struct PlainStringBytes {
  bool plain[256];
  constexpr PlainStringBytes() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
  }
};
constexpr PlainStringBytes kPlain;

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  ScanResult Run();

 private:
  enum Outcome { kOk, kEof, kSyntax };
  // The end of the input was reached inside the value.
  Outcome Truncated() { return kEof; }
  Outcome Fail(unsigned char c, std::string_view context) {
    error_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return kSyntax;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  unsigned char Cur() const { return static_cast<unsigned char>(s_[i_]); }
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(Cur())) ++i_;
  }
  Outcome String();
  Outcome Number(bool top_level);
  Outcome Literal(std::string_view word);
  Outcome Key();  // a key string, white space and ':' up to the member's value

  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;
};

Scanner::Outcome Scanner::String() {
  ++i_;  // opening quote
  for (;;) {
    while (i_ < s_.size() && kPlain.plain[Cur()]) ++i_;
    if (AtEnd()) return Truncated();
    unsigned char c = Cur();
    if (c == '"') {
      ++i_;
      return kOk;
    }
    if (c < 0x20) return Fail(c, "in string literal");
    // backslash
    if (++i_ >= s_.size()) return Truncated();
    c = Cur();
    switch (c) {
      case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
        ++i_;
        break;
      case 'u':
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (AtEnd()) return Truncated();
          if (!IsHex(Cur())) return Fail(Cur(), "in \\u hexadecimal character escape");
        }
        break;
      default:
        return Fail(c, "in string escape code");
    }
  }
}

// A number ends at the first byte that cannot continue it; at the end of the input a top-level
// number that is complete so far is complete (the peer feeds a space at end of input).
Scanner::Outcome Scanner::Number(bool top_level) {
  auto end_or = [&](std::string_view context) -> Outcome {
    if (AtEnd()) return Truncated();
    return Fail(Cur(), context);
  };
  if (Cur() == '-') {
    ++i_;
    if (AtEnd() || !IsDigit(Cur())) return end_or("in numeric literal");
  }
  if (Cur() == '0') {
    ++i_;
  } else {
    while (i_ < s_.size() && IsDigit(Cur())) ++i_;
  }
  if (i_ < s_.size() && Cur() == '.') {
    ++i_;
    if (AtEnd() || !IsDigit(Cur())) return end_or("after decimal point in numeric literal");
    while (i_ < s_.size() && IsDigit(Cur())) ++i_;
  }
  if (i_ < s_.size() && (Cur() == 'e' || Cur() == 'E')) {
    ++i_;
    if (i_ < s_.size() && (Cur() == '+' || Cur() == '-')) ++i_;
    if (AtEnd() || !IsDigit(Cur())) return end_or("in exponent of numeric literal");
    while (i_ < s_.size() && IsDigit(Cur())) ++i_;
  }
  if (AtEnd() && !top_level) return Truncated();
  return kOk;
}

Scanner::Outcome Scanner::Literal(std::string_view word) {
  ++i_;
  for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
    if (AtEnd()) return Truncated();
    if (Cur() != static_cast<unsigned char>(word[k])) {
      std::string context = "in literal " + std::string(word) + " (expecting '" + word[k] + "')";
      return Fail(Cur(), context);
    }
  }
  return kOk;
}

Scanner::Outcome Scanner::Key() {
  if (AtEnd()) return Truncated();
  if (Cur() != '"') return Fail(Cur(), "looking for beginning of object key string");
  if (Outcome o = String(); o != kOk) return o;
  SkipSpace();
  if (AtEnd()) return Truncated();
  if (Cur() != ':') return Fail(Cur(), "after object key");
  ++i_;
  SkipSpace();
  return kOk;
}

ScanResult Scanner::Run() {
  ScanResult res;
  SkipSpace();
  res.begin = i_;
  if (AtEnd()) {
    res.error = EofError();
    return res;
  }
  // One byte per open container: '{' or '['. Bounded by the depth limit.
  std::vector<char> stack;
  Outcome o = kOk;
  for (;;) {
    // A value starts at i_ (white space skipped).
    if (AtEnd()) {
      o = Truncated();
      break;
    }
    unsigned char c = Cur();
    if (c == '{' || c == '[') {
      stack.push_back(static_cast<char>(c));
      if (stack.size() > kMaxDepth) {
        o = Fail(c, "exceeded max depth");
        break;
      }
      ++i_;
      SkipSpace();
      if (AtEnd()) {
        o = Truncated();
        break;
      }
      if (Cur() == (c == '{' ? '}' : ']')) {
        ++i_;
        stack.pop_back();
      } else if (c == '{') {
        if ((o = Key()) != kOk) break;
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      o = String();
    } else if (c == '-' || IsDigit(c)) {
      o = Number(stack.empty());
    } else if (c == 't') {
      o = Literal("true");
    } else if (c == 'f') {
      o = Literal("false");
    } else if (c == 'n') {
      o = Literal("null");
    } else {
      o = Fail(c, "looking for beginning of value");
    }
    if (o != kOk) break;
    // After a value: close containers or move to the next element.
    bool next_value = false;
    while (!stack.empty() && !next_value) {
      SkipSpace();
      if (AtEnd()) {
        o = Truncated();
        break;
      }
      c = Cur();
      if (stack.back() == '{') {
        if (c == ',') {
          ++i_;
          SkipSpace();
          if ((o = Key()) != kOk) break;
          next_value = true;
        } else if (c == '}') {
          ++i_;
          stack.pop_back();
        } else {
          o = Fail(c, "after object key:value pair");
          break;
        }
      } else {
        if (c == ',') {
          ++i_;
          SkipSpace();
          next_value = true;
        } else if (c == ']') {
          ++i_;
          stack.pop_back();
        } else {
          o = Fail(c, "after array element");
          break;
        }
      }
    }
    if (o != kOk || stack.empty()) break;
  }
  if (o == kEof) res.error = UnexpectedEofError();
  else if (o == kSyntax) res.error = SyntaxError(std::move(error_));
  res.end = i_;
  return res;
}

}  // namespace

ScanResult ScanValue(std::string_view body) { return Scanner(body).Run(); }

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "'";
  switch (c) {
    case '\a': q += "\\a"; break;
    case '\b': q += "\\b"; break;
    case '\f': q += "\\f"; break;
    case '\n': q += "\\n"; break;
    case '\r': q += "\\r"; break;
    case '\t': q += "\\t"; break;
    case '\v': q += "\\v"; break;
    case '\\': q += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        q += "\\x";
        q += kHex[c >> 4];
        q += kHex[c & 0xf];
      } else if (c < 0x80) {
        q += static_cast<char>(c);
      } else if (c <= 0xa0 || c == 0xad) {
        // The byte is taken as the code point U+0080..U+00FF; these are not printable.
        q += "\\u00";
        q += kHex[c >> 4];
        q += kHex[c & 0xf];
      } else {
        q += static_cast<char>(0xc0 | (c >> 6));
        q += static_cast<char>(0x80 | (c & 0x3f));
      }
  }
  q += "'";
  return q;
}

}  // namespace base::json_detail
