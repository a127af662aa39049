// The non-template half of the Go-style formatter: directive parsing, numbers, texts and quoting,
// following the peer's fmt and strconv packages rule for rule.
#include "gofmt/gofmt.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <tuple>

namespace base::gofmt {

bool IsPrintRune(char32_t r);  // gofmt_isprint.cpp

namespace {

// Index 16 holds the letter of the hex prefix, so passing one of these tables selects the case of
// both the digits and the 0x or 0X.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";

// Counts runes rather than bytes, so Pad measures width in characters. ASCII bytes skip the
// decoder.
int RuneCount(std::string_view s) {
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : static_cast<std::size_t>(DecodeRune(s.substr(i)).second);
  }
  return n;
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kLowerDigits[(v >> s) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Only the quote in use is escaped: a double quote inside a single-quoted rune falls through and
  // is written plainly.
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
    base::AppendRune(out, r);
    return;
  }
  switch (r) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
    return;
  }
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

void AppendQuotedRune(std::string& out, char32_t r, bool ascii_only) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  out += '\'';
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
}

// Tells whether s can stand between backquotes unchanged, where no escape is possible. Control
// characters other than tab, the backquote itself, DEL, the byte order mark and invalid UTF-8 all
// rule it out.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    auto [r, wid] = DecodeRune(s);
    s.remove_prefix(static_cast<std::size_t>(wid));
    if (wid > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    // A correctly encoded U+FFFD is three bytes wide and was accepted above, so a one-byte
    // kRuneError means an invalid byte.
    if (r == kRuneError) return false;
    if ((r < U' ' && r != U'\t') || r == U'`' || r == 0x7F) return false;
  }
  return true;
}

// ---- floating point, as strconv.AppendFloat ----

struct Digits {
  std::string d;  // significant digits, no trailing zeros; empty for zero
  // The value is 0.d times ten to the power dp: 1234.5 is d "12345" with dp 4, and 0.05 is d "5"
  // with dp -1.
  int dp = 0;     // decimal point position
  bool neg = false;
};

// n_digits < 0: the shortest digits that read back as the same value.
Digits DecimalDigits(double v, int size, int n_digits) {
  // v must be finite, since the parsing below relies on an exponent being present. AppendFloat
  // deals with NaN and the infinities before it calls this.
  char buf[1100];
  std::to_chars_result res;
  if (n_digits < 0) {
    // A 32-bit value is narrowed first so that the shortest form is judged against float
    // precision. Otherwise 0.1f would show the extra digits of its double expansion.
    res = size == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                     : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    // The precision of to_chars counts digits after the point, hence one less than n_digits. The
    // cap keeps the text within buf and loses nothing, because no double has as many as 1000
    // significant digits; FmtE pads with zeros beyond that.
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, std::min(n_digits - 1, 1000));
  }
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits out;
  if (!s.empty() && s[0] == '-') out.neg = true, s.remove_prefix(1);
  auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') out.d += c;
  int exp = 0;
  // from_chars does not accept a leading plus, so a '+' is stepped over while a '-' is left for it
  // to read.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// Writes one digit, the point, prec more digits and an exponent of at least two digits. With d
// "1234", dp -4 and prec 3 the result is 1.234e-05. Missing digits become zeros, and zero itself
// gets exponent 0.
void FmtE(std::string& out, const Digits& d, int prec, char fmt) {
  if (d.neg) out += '-';
  const int nd = static_cast<int>(d.d.size());
  out += nd ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(nd, prec + 1);
    if (i < m) out.append(d.d, 1, static_cast<std::size_t>(m - 1)), i = m;
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  int exp = nd == 0 ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0', out += static_cast<char>('0' + exp);
  else if (exp < 100) out += static_cast<char>('0' + exp / 10), out += static_cast<char>('0' + exp % 10);
  else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

void FmtF(std::string& out, const Digits& d, int prec) {
  if (d.neg) out += '-';
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<std::size_t>(m));
    for (; m < d.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // j is the index in d of the i-th decimal. For 0.05, with dp -1, the first decimal gives j =
      // -1 and prints '0', and the second gives j = 0 and prints '5'.
      int j = d.dp + i - 1;
      out += (0 <= j && j < nd) ? d.d[static_cast<std::size_t>(j)] : '0';
    }
  }
}

void AppendFloat(std::string& out, double v, char fmt, int prec, int size) {
  if (std::isnan(v)) return void(out += "NaN");
  if (std::isinf(v)) return void(out += v > 0 ? "+Inf" : "-Inf");
  if (fmt == 'x' || fmt == 'X' || fmt == 'b') {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, fmt == 'X' ? "%A" : "%a", v);
    out.append(buf, static_cast<std::size_t>(n));
    return;
  }
  const bool shortest = prec < 0;
  if (fmt == 'f' && !shortest) {
    // The largest double has 309 digits before the point, so 400 bytes beyond the precision leave
    // room for those, the sign and the point.
    std::string buf(static_cast<std::size_t>(prec) + 400, '\0');
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
    out.append(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    return;
  }
  int n_digits = -1;
  if (!shortest) n_digits = (fmt == 'e' || fmt == 'E') ? prec + 1 : std::max(prec, 1);
  Digits d = DecimalDigits(v, size, n_digits);
  const int nd = static_cast<int>(d.d.size());
  // With no precision asked for, prec becomes what is needed to show every digit in d: 1234.5 has
  // nd 5 and dp 4, giving 4 decimals for 'e' and 1 for 'f'.
  if (shortest) {
    if (fmt == 'e' || fmt == 'E') prec = std::max(nd - 1, 0);
    else if (fmt == 'f') prec = std::max(nd - d.dp, 0);
    else prec = nd;
  }
  switch (fmt) {
    case 'e':
    case 'E': return FmtE(out, d, prec, fmt);
    case 'f': return FmtF(out, d, prec);
    default: break;
  }
  // %g, %G
  int eprec = prec;
  if (eprec > nd && nd >= d.dp) eprec = nd;
  // The shortest form switches to an exponent at a fixed threshold, not at its own digit count:
  // 123456 has exp 5 and is printed in full, while 1234567 has exp 6 and becomes 1.234567e+06.
  if (shortest) eprec = 6;
  int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > nd) prec = nd;
    return FmtE(out, d, prec - 1, fmt == 'g' ? 'e' : 'E');
  }
  // Drops zeros that the precision would otherwise add. For 2.5 under %.5g, prec 5 exceeds dp 1
  // and becomes nd 2, which leaves one decimal and prints 2.5.
  if (prec > d.dp) prec = nd;
  FmtF(out, d, std::max(prec - d.dp, 0));
}

// Go's rune for the verb: the format is UTF-8.
std::pair<char32_t, int> VerbAt(std::string_view format, std::size_t i) {
  auto c = static_cast<unsigned char>(format[i]);
  if (c < 0x80) return {c, 1};
  return DecodeRune(format.substr(i));
}

bool TooLarge(int x) { return x > 1000000 || x < -1000000; }

// parsenum: digits at format[start..end).
int ParseNum(std::string_view s, std::size_t& i, std::size_t end, bool& isnum) {
  int num = 0;
  isnum = false;
  if (i >= end) return 0;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Testing before the multiplication keeps num within int. On a number that is too large, i
    // jumps to end, so the rest of the range is given up and isnum is false.
    if (TooLarge(num)) {
      isnum = false;
      i = end;
      return 0;
    }
    num = num * 10 + (s[i] - '0');
    isnum = true;
  }
  return num;
}

}  // namespace

// ---- Printer: the leaves ----

void Printer::AppendRune(char32_t r) { base::AppendRune(buf, r); }

namespace {
void WritePadding(Printer& p, int n) {
  if (n > 0) p.buf.append(static_cast<std::size_t>(n), p.f.zero ? '0' : ' ');
}
void Pad(Printer& p, std::string_view s) {
  if (!p.f.wid_present || p.f.wid == 0) return void(p.buf += s);
  // Width is a minimum: text longer than f.wid makes this negative and goes out whole.
  int width = p.f.wid - RuneCount(s);
  if (!p.f.minus) {
    WritePadding(p, width);
    p.buf += s;
  } else {
    p.buf += s;
    WritePadding(p, width);
  }
}
std::string_view Truncate(const Printer& p, std::string_view s) {
  if (p.f.prec_present) {
    int n = p.f.prec;
    for (std::size_t i = 0; i < s.size();) {
      // The count is tested before each rune, so the cut falls on a rune boundary and a precision
      // of 0 gives an empty view. The result points into s and copies nothing.
      if (--n < 0) return s.substr(0, i);
      auto c = static_cast<unsigned char>(s[i]);
      i += c < 0x80 ? 1 : static_cast<std::size_t>(DecodeRune(s.substr(i)).second);
    }
  }
  return s;
}

void FmtInteger(Printer& p, std::uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  Flags& f = p.f;
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  // Negation in unsigned arithmetic also gives the right magnitude for the most negative 64-bit
  // value, 2^63.
  if (negative) u = -u;
  // Large enough for 64 binary digits, a two-character prefix and a sign. A width or precision can
  // demand more, and the 3 added below is for that same sign and prefix. Digits are written from
  // the end of the buffer towards the front.
  char small[68];
  std::string big;
  char* buf = small;
  int len = sizeof small;
  if (f.wid_present || f.prec_present) {
    int width = 3 + f.wid + f.prec;
    if (width > len) big.resize(static_cast<std::size_t>(width)), buf = big.data(), len = width;
  }
  int prec = 0;
  if (f.prec_present) {
    prec = f.prec;
    // An explicit precision of 0 prints the value 0 as no digits at all, just blanks to fill the
    // width.
    if (prec == 0 && u == 0) {
      bool old_zero = f.zero;
      f.zero = false;
      WritePadding(p, f.wid);
      f.zero = old_zero;
      return;
    }
  } else if (f.zero && f.wid_present) {
    // Zero padding is done as a precision, so the zeros land between the sign and the digits. For
    // -42 under %05d, prec is 5, less 1 for the sign, giving 0042 and then -0042.
    prec = f.wid;
    if (negative || f.plus || f.space) --prec;
  }
  int i = len;
  switch (base) {
    case 10:
      for (; u >= 10; u /= 10) buf[--i] = static_cast<char>('0' + u % 10);
      break;
    case 16:
      for (; u >= 16; u >>= 4) buf[--i] = digits[u & 0xF];
      break;
    case 8:
      for (; u >= 8; u >>= 3) buf[--i] = static_cast<char>('0' + (u & 7));
      break;
    default:
      for (; u >= 2; u >>= 1) buf[--i] = static_cast<char>('0' + (u & 1));
      break;
  }
  buf[--i] = digits[u];
  while (i > 0 && prec > len - i) buf[--i] = '0';
  if (f.sharp) {
    if (base == 2) buf[--i] = 'b', buf[--i] = '0';
    else if (base == 8 && buf[i] != '0') buf[--i] = '0';
    else if (base == 16) buf[--i] = digits[16], buf[--i] = '0';
  }
  if (verb == U'O') buf[--i] = 'o', buf[--i] = '0';
  if (negative) buf[--i] = '-';
  else if (f.plus) buf[--i] = '+';
  else if (f.space) buf[--i] = ' ';
  bool old_zero = f.zero;
  // Any zeros wanted are in the buffer already. What Pad adds must be blanks, as in %08.3d of 7,
  // which is 007 after five spaces.
  f.zero = false;
  Pad(p, std::string_view(buf + i, static_cast<std::size_t>(len - i)));
  f.zero = old_zero;
}

// Prints each byte as two hex digits, with precision limiting the bytes taken from s. The output
// width is computed first so that padding can be written directly, without building a temporary
// string.
void FmtSbx(Printer& p, std::string_view s, const char* digits) {
  const Flags& f = p.f;
  int length = static_cast<int>(s.size());
  if (f.prec_present && f.prec < length) length = f.prec;
  int width = 2 * length;
  if (width > 0) {
    // With both flags every byte has its own 0x and a space separates them. Three bytes give 6,
    // doubled to 12, plus 2 spaces: 14, as in 0x61 0x62 0x63.
    if (f.space) {
      if (f.sharp) width *= 2;
      width += length - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    if (f.wid_present) WritePadding(p, f.wid);
    return;
  }
  if (f.wid_present && f.wid > width && !f.minus) WritePadding(p, f.wid - width);
  if (f.sharp) p.buf += '0', p.buf += digits[16];
  for (int i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      p.buf += ' ';
      if (f.sharp) p.buf += '0', p.buf += digits[16];
    }
    auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    p.buf += digits[c >> 4];
    p.buf += digits[c & 0xF];
  }
  if (f.wid_present && f.wid > width && f.minus) WritePadding(p, f.wid - width);
}

void FmtQ(Printer& p, std::string_view s) {
  // Cutting before quoting means the precision counts runes of the source text, not quotes or
  // escapes.
  s = Truncate(p, s);
  if (p.f.sharp && CanBackquote(s)) {
    std::string q = "`";
    q += s;
    q += '`';
    return Pad(p, q);
  }
  std::string q;
  AppendQuote(q, s, p.f.plus);
  Pad(p, q);
}

void FmtFloat(Printer& p, double v, int size, char verb, int prec) {
  Flags& f = p.f;
  if (f.prec_present) prec = f.prec;
  // The first character is a slot for the sign. A number that brings its own sign drops the slot,
  // and the others turn it into '+', so from here on num[0] is a sign.
  std::string num = "?";
  AppendFloat(num, v, verb, prec, size);
  if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
  else num[0] = '+';
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinity and NaN are padded with blanks even under the zero flag. NaN loses its sign slot
    // unless a plus or space was requested, while positive infinity keeps its '+'.
    bool old_zero = f.zero;
    f.zero = false;
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    Pad(p, num);
    f.zero = old_zero;
    return;
  }
  if (f.sharp && verb != 'b') {
    // The '#' flag keeps the point and the trailing zeros. For 1 under %#g, digits starts at 6 and
    // the one digit seen leaves 5, so the result is 1.00000. The exponent is set aside in tail so
    // that zeros go in before it.
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false, saw_nonzero = false;
    for (std::size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      // A lone 0 was not counted by the loop, which starts at the first nonzero digit, yet it
      // takes up one place: %#g of 0 gives 0.00000.
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    for (; digits > 0; --digits) num += '0';
    num += tail;
  }
  if (f.plus || num[0] != '+') {
    // The sign goes first so that zeros follow it: -3.5 under %08.2f is -3.50, five characters,
    // and becomes -0003.50.
    if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
      p.buf += num[0];
      WritePadding(p, f.wid - static_cast<int>(num.size()));
      p.buf.append(num, 1);
      return;
    }
    return Pad(p, num);
  }
  Pad(p, std::string_view(num).substr(1));
}
}  // namespace

void Printer::PadString(std::string_view s) { Pad(*this, s); }

// As in the other value methods here, false means that the verb does not suit the type and that
// nothing has been written, so the caller can still report a bad verb.
bool Printer::Bool(bool v, char32_t verb) {
  if (verb != U't' && verb != U'v') return false;
  Pad(*this, v ? "true" : "false");
  return true;
}

bool Printer::Integer(std::uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case U'v':
      // FormatTo moved '#' into sharp_v, so sharp is switched on briefly to get the 0x prefix.
      // Signed values stay decimal.
      if (f.sharp_v && !is_signed) {
        bool sharp = f.sharp;
        f.sharp = true;
        FmtInteger(*this, v, 16, false, U'v', kLowerDigits);
        f.sharp = sharp;
      } else {
        FmtInteger(*this, v, 10, is_signed, verb, kLowerDigits);
      }
      return true;
    case U'd': FmtInteger(*this, v, 10, is_signed, verb, kLowerDigits); return true;
    case U'b': FmtInteger(*this, v, 2, is_signed, verb, kLowerDigits); return true;
    case U'o':
    case U'O': FmtInteger(*this, v, 8, is_signed, verb, kLowerDigits); return true;
    case U'x': FmtInteger(*this, v, 16, is_signed, verb, kLowerDigits); return true;
    case U'X': FmtInteger(*this, v, 16, is_signed, verb, kUpperDigits); return true;
    case U'c': {
      std::string s;
      // The range is checked in 64 bits before narrowing. A negative operand arrives as a huge
      // unsigned value and so also becomes the replacement character.
      base::AppendRune(s, v > kMaxRune ? kRuneError : static_cast<char32_t>(v));
      Pad(*this, s);
      return true;
    }
    case U'q': {
      std::string s;
      AppendQuotedRune(s, v > kMaxRune ? kRuneError : static_cast<char32_t>(v), f.plus);
      Pad(*this, s);
      return true;
    }
    case U'U': {
      std::string s = "U+";
      // At least four digits are shown, so 0x1F gives U+001F, and a larger precision adds more
      // leading zeros. Zeros stop there: the width is filled with blanks.
      int prec = f.prec_present && f.prec > 4 ? f.prec : 4;
      char hex[17];
      auto res = std::to_chars(hex, hex + sizeof hex, v, 16);
      int n = static_cast<int>(res.ptr - hex);
      for (int i = n; i < prec; ++i) s += '0';
      for (int i = 0; i < n; ++i) s += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
      if (f.sharp && v <= kMaxRune && IsPrintRune(static_cast<char32_t>(v))) {
        s += " '";
        base::AppendRune(s, static_cast<char32_t>(v));
        s += '\'';
      }
      bool old_zero = f.zero;
      f.zero = false;
      Pad(*this, s);
      f.zero = old_zero;
      return true;
    }
    default: return false;
  }
}

bool Printer::Float(double v, int size, char32_t verb) {
  switch (verb) {
    // A default precision of -1 asks AppendFloat for the shortest digits that read back the same.
    // The 'e' and 'f' families default to 6 decimals instead.
    case U'v': FmtFloat(*this, v, size, 'g', -1); return true;
    case U'b':
    case U'g':
    case U'G':
    case U'x':
    case U'X': FmtFloat(*this, v, size, static_cast<char>(verb), -1); return true;
    case U'f':
    case U'e':
    case U'E': FmtFloat(*this, v, size, static_cast<char>(verb), 6); return true;
    case U'F': FmtFloat(*this, v, size, 'f', 6); return true;
    default: return false;
  }
}

bool Printer::String(std::string_view v, char32_t verb) {
  switch (verb) {
    case U'v':
      if (f.sharp_v) FmtQ(*this, v);
      else Pad(*this, Truncate(*this, v));
      return true;
    case U's': Pad(*this, Truncate(*this, v)); return true;
    case U'x': FmtSbx(*this, v, kLowerDigits); return true;
    case U'X': FmtSbx(*this, v, kUpperDigits); return true;
    case U'q': FmtQ(*this, v); return true;
    default: return false;
  }
}

bool Printer::ByteSlice(std::string_view v, char32_t verb) {
  switch (verb) {
    case U'v':
    case U'd':
      buf += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) buf += ' ';
        // Width and flags apply to each element, not to the bracketed whole: the bytes 1 and 2
        // under %3d print as [  1   2].
        FmtInteger(*this, static_cast<unsigned char>(v[i]), 10, false, verb, kLowerDigits);
      }
      buf += ']';
      return true;
    case U's':
    case U'x':
    case U'X':
    case U'q': return String(v, verb);
    default: return false;
  }
}

void Printer::NilArg(char32_t verb) {
  if (verb == U'T' || verb == U'v') return Pad(*this, "<nil>");
  buf += "%!";
  AppendRune(verb);
  buf += "(<nil>)";
}

// Leaves the parenthesis open on purpose: the caller has to write the value and the closing one
// after it.
void Printer::BadVerbOpen(char32_t verb, std::string_view type_name) {
  erroring = true;
  buf += "%!";
  AppendRune(verb);
  buf += '(';
  buf += type_name;
  buf += '=';
}

void AppendQuote(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  while (!s.empty()) {
    // Printable ASCII other than the quote and the backslash goes out as it stands, a run at a time.
    std::size_t run = 0;
    while (run < s.size()) {
      auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++run;
    }
    out.append(s.data(), run);
    s.remove_prefix(run);
    if (s.empty()) break;
    auto c = static_cast<unsigned char>(s[0]);
    char32_t r = c;
    int width = 1;
    if (c >= 0x80) std::tie(r, width) = DecodeRune(s);
    // An invalid byte is written as \x and its own value, so it stays distinct from a genuine
    // U+FFFD in the text.
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    s.remove_prefix(static_cast<std::size_t>(width));
  }
  out += '"';
}

// ---- directives: the peer's doPrintf ----

void FormatTo(std::string& out, std::string_view format, std::span<const Arg> a) {
  Printer p(out);
  const std::size_t end = format.size();
  const int nargs = static_cast<int>(a.size());
  int arg_num = 0;
  bool after_index = false;
  bool reordered = false;
  bool good_arg_num = true;

  // %[n]: the next operand by explicit index.
  auto arg_number = [&](std::size_t& i) {
    // Returns whether a well-formed index was read, and moves i past it. An index that is well
    // formed but out of range still returns true, with good_arg_num cleared so that the directive
    // ends in BADINDEX.
    if (i >= end || format[i] != '[') return false;
    reordered = true;
    // parseArgNumber: [n], one-indexed.
    int index = 0;
    // If no closing bracket follows, just the '[' is skipped and scanning goes on behind it.
    std::size_t wid = 1;
    bool ok = false;
    if (end - i >= 3) {
      for (std::size_t j = i + 1; j < end; ++j) {
        if (format[j] == ']') {
          std::size_t k = i + 1;
          bool isnum;
          int n = ParseNum(format, k, j, isnum);
          wid = j - i + 1;
          // Requiring k == j rejects anything but digits between the brackets. The written index
          // counts from 1 and arg_num from 0.
          if (isnum && k == j) index = n - 1, ok = true;
          break;
        }
      }
    }
    i += wid;
    if (ok && 0 <= index && index < nargs) {
      arg_num = index;
      return true;
    }
    good_arg_num = false;
    return ok;
  };
  // Takes the operand for a '*'. It is used up even if it is not an integer, so the operands after
  // it keep their places.
  auto int_from_arg = [&](int& num) {
    bool is_int = false;
    num = 0;
    if (arg_num < nargs) {
      is_int = a[static_cast<std::size_t>(arg_num)].t->to_int(a[static_cast<std::size_t>(arg_num)].p, num);
      if (!is_int) num = 0;
      ++arg_num;
    }
    return is_int;
  };
  auto print = [&](int n, char32_t verb) { a[static_cast<std::size_t>(n)].t->print(p, a[static_cast<std::size_t>(n)].p, verb); };

  for (std::size_t i = 0; i < end;) {
    good_arg_num = true;
    std::size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    p.f = Flags{};
    Flags& f = p.f;
    bool done = false;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') f.sharp = true;
      else if (c == '0') f.zero = !f.minus;
      else if (c == '+') f.plus = true;
      else if (c == '-') f.minus = true, f.zero = false;
      else if (c == ' ') f.space = true;
      else {
        // Without an operand left, or with any other verb, the slower path below handles the
        // directive and its error text.
        if ('a' <= c && c <= 'z' && arg_num < nargs) {  // the common case: flags and a verb
          if (c == 'v') {
            // For %v the flags change meaning: they move to sharp_v and plus_v, so that the number
            // and string code does not also apply '#' and '+' itself.
            f.sharp_v = f.sharp, f.sharp = false;
            f.plus_v = f.plus, f.plus = false;
          }
          print(arg_num++, static_cast<char32_t>(c));
          ++i;
          done = true;
        }
        break;
      }
    }
    if (done) continue;

    after_index = arg_number(i);

    if (i < end && format[i] == '*') {
      ++i;
      f.wid_present = int_from_arg(f.wid);
      if (!f.wid_present) out += "%!(BADWIDTH)";
      // A negative width from an operand means left-justify: -5 acts as width 5 with the '-' flag,
      // which also cancels zero padding.
      if (f.wid < 0) f.wid = -f.wid, f.minus = true, f.zero = false;
      after_index = false;
    } else {
      f.wid = ParseNum(format, i, end, f.wid_present);
      if (after_index && f.wid_present) good_arg_num = false;  // %[3]2d
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;  // %[3].2d
      after_index = arg_number(i);
      if (i < end && format[i] == '*') {
        ++i;
        f.prec_present = int_from_arg(f.prec);
        // A negative precision operand counts as no precision, and so gets the BADPREC note as
        // well.
        if (f.prec < 0) f.prec = 0, f.prec_present = false;
        if (!f.prec_present) out += "%!(BADPREC)";
        after_index = false;
      } else {
        f.prec = ParseNum(format, i, end, f.prec_present);
        // A point with no number after it means precision 0, as in %.f.
        if (!f.prec_present) f.prec = 0, f.prec_present = true;
      }
    }

    // The index may also stand right before the verb, as in %[2]*[1]d. The '*' branches reset
    // after_index so that this second index is still read.
    if (!after_index) after_index = arg_number(i);

    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    auto [verb, size] = VerbAt(format, i);
    i += static_cast<std::size_t>(size);

    // Tested first, because a literal percent sign uses no operand and cannot fail for a missing
    // one.
    if (verb == U'%') {
      out += '%';
    } else if (!good_arg_num) {
      out += "%!";
      p.AppendRune(verb);
      out += "(BADINDEX)";
    } else if (arg_num >= nargs) {
      out += "%!";
      p.AppendRune(verb);
      out += "(MISSING)";
    } else {
      if (verb == U'v') {
        f.sharp_v = f.sharp, f.sharp = false;
        f.plus_v = f.plus, f.plus = false;
      }
      print(arg_num++, verb);
    }
  }

  // Leftover operands are reported unless some directive used an explicit index, since skipping
  // operands is then legitimate. The flags are reset so that the last directive's width does not
  // affect this list.
  if (!reordered && arg_num < nargs) {
    p.f = Flags{};
    out += "%!(EXTRA ";
    for (int k = arg_num; k < nargs; ++k) {
      if (k > arg_num) out += ", ";
      const Arg& x = a[static_cast<std::size_t>(k)];
      if (x.t->is_nil(x.p)) {
        out += "<nil>";
      } else {
        out += x.t->type_name(x.p);
        out += '=';
        print(k, U'v');
      }
    }
    out += ')';
  }
}

void PrintTo(std::string& out, std::span<const Arg> args) {
  Printer p(out);
  bool prev_string = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool is_string = args[i].t->is_string;
    // A space goes between two operands when neither is a string: 1, 2, "a", 3 prints as 1 2a3.
    if (i > 0 && !is_string && !prev_string) out += ' ';
    args[i].t->print(p, args[i].p, U'v');
    prev_string = is_string;
  }
}

// Unlike PrintTo, this separates every pair of elements with a space, strings included, and an
// empty span gives [].
void PrintListTo(std::string& out, std::span<const Arg> args) {
  Printer p(out);
  out += '[';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    args[i].t->print(p, args[i].p, U'v');
  }
  out += ']';
}

}  // namespace base::gofmt

namespace base {
std::string Quote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes. Escapes can make the result longer, and the string then
  // grows.
  out.reserve(s.size() + 2);
  gofmt::AppendQuote(out, s);
  return out;
}
}  // namespace base
