#include "json/reader.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "json/errors.hpp"
#include "json/utf8.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace base {
namespace json_detail {
namespace {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes that can continue a number or a literal word.
inline bool IsScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
}

// The code unit of a \uXXXX escape at s[i], or -1 when there is none.
long EscapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long r = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

// Position just past the string literal that starts (with its quote) at s[i]. The text is
// checked, so the first quote not preceded by an odd run of backslashes ends it.
std::size_t StringEnd(std::string_view s, std::size_t i) {
  std::size_t from = i + 1;
  while (from < s.size()) {
    const void* q = std::memchr(s.data() + from, '"', s.size() - from);
    if (!q) break;
    const std::size_t j = static_cast<std::size_t>(static_cast<const char*>(q) - s.data());
    std::size_t k = j;
    while (k > from && s[k - 1] == '\\') --k;
    if ((j - k) % 2 == 0) return j + 1;
    from = j + 1;
  }
  return s.size();
}

// Whether a string body holds an escape or a non-ASCII byte (eight bytes at a time).
bool NeedsUnquoting(std::string_view body) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kBackslashes = kOnes * '\\';
  std::size_t i = 0;
  for (; i + 8 <= body.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, body.data() + i, 8);
    const std::uint64_t x = w ^ kBackslashes;  // a zero byte where there was a backslash
    if ((w & kHigh) || ((x - kOnes) & ~x & kHigh)) return true;
  }
  for (; i < body.size(); ++i)
    if (body[i] == '\\' || static_cast<unsigned char>(body[i]) >= 0x80) return true;
  return false;
}

// The peer's Error type string for what a JSON value looks like.
const char* KindWord(char c) {
  switch (c) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't': case 'f': return "bool";
    default: return "number";
  }
}

}  // namespace

void Unquote(std::string_view literal, std::string& out) {
  out.clear();
  std::string_view s = literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0);
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && s[run] != '\\' && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    out.append(s, i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(s.data() + i), s.size() - i);
      if (len == 0) {
        out.append(kReplacement);
        ++i;
      } else {
        out.append(s, i, len);
        i += len;
      }
      continue;
    }
    // A backslash; the scanner has checked the escape.
    if (i + 1 >= s.size()) break;
    char e = s[i + 1];
    switch (e) {
      case 'b': out.push_back('\b'); i += 2; break;
      case 'f': out.push_back('\f'); i += 2; break;
      case 'n': out.push_back('\n'); i += 2; break;
      case 'r': out.push_back('\r'); i += 2; break;
      case 't': out.push_back('\t'); i += 2; break;
      case 'u': {
        long r = EscapedUnit(s, i);
        if (r < 0) return;
        i += 6;
        if (r >= 0xd800 && r < 0xe000) {
          long r2 = EscapedUnit(s, i);
          if (r < 0xdc00 && r2 >= 0xdc00 && r2 < 0xe000) {
            i += 6;
            AppendRune(out, static_cast<char32_t>(0x10000 + ((r - 0xd800) << 10) + (r2 - 0xdc00)));
          } else {
            out.append(kReplacement);  // a surrogate that is not half of a pair
          }
        } else {
          AppendRune(out, static_cast<char32_t>(r));
        }
        break;
      }
      default: out.push_back(e); i += 2; break;  // '"' '\\' '/'
    }
  }
}

bool KeyEqualFold(std::string_view s, std::string_view t) {
  std::size_t j = 0;
  for (char sc : s) {
    if (j >= t.size()) return false;
    unsigned char sb = static_cast<unsigned char>(sc);
    unsigned char tb = static_cast<unsigned char>(t[j]);
    if (tb < 0x80) {
      if (sb != tb) {
        unsigned char upper = sb & 0xdf;
        if (upper < 'A' || upper > 'Z' || upper != (tb & 0xdf)) return false;
      }
      ++j;
      continue;
    }
    // A field key letter k or s may be met by the Kelvin sign or the long s.
    std::string_view rest = t.substr(j);
    if ((sb == 'k' || sb == 'K') && rest.starts_with("\xe2\x84\xaa")) j += 3;
    else if ((sb == 's' || sb == 'S') && rest.starts_with("\xc5\xbf")) j += 2;
    else if (sb >= 0x80 && sb == tb) ++j;  // non-ASCII bytes of a field key match themselves
    else return false;
  }
  return j == t.size();
}

std::size_t MatchKey(std::string_view key, const std::string_view* keys, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (keys[i] == key) return i;
  for (std::size_t i = 0; i < n; ++i)
    if (KeyEqualFold(keys[i], key)) return i;
  return n;
}

namespace {
bool IsIntegral(std::string_view number) {
  return number.find_first_of(".eE") == std::string_view::npos;
}
bool ParseMagnitude(std::string_view digits, std::uint64_t& out) {
  if (digits.empty()) return false;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return res.ec == std::errc() && res.ptr == digits.data() + digits.size();
}
}  // namespace

bool ParseInt64(std::string_view number, std::int64_t& out) {
  if (!IsIntegral(number)) return false;
  bool neg = !number.empty() && number[0] == '-';
  std::uint64_t mag;
  if (!ParseMagnitude(number.substr(neg ? 1 : 0), mag)) return false;
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
  if (neg) {
    if (mag > kMaxPos + 1) return false;
    out = mag == kMaxPos + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  } else {
    if (mag > kMaxPos) return false;
    out = static_cast<std::int64_t>(mag);
  }
  return true;
}

bool ParseUint64(std::string_view number, std::uint64_t& out) {
  if (!IsIntegral(number) || (!number.empty() && number[0] == '-')) return false;
  return ParseMagnitude(number, out);
}

bool ParseFloat64(std::string_view number, double& out) {
  double d;
  auto res = std::from_chars(number.data(), number.data() + number.size(), d);
  if (res.ec == std::errc() && res.ptr == number.data() + number.size()) {
    out = d;
    return true;
  }
  // Out of range: an overflow is an error, an underflow is the nearest value (0 or subnormal).
  std::string copy(number);
  errno = 0;
  d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return false;
  out = d;
  return true;
}

// ---- Reader ----

char Reader::Peek() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

void Reader::SkipValue() {
  char c = Peek();
  if (c == '"') {
    pos_ = StringEnd(text_, pos_);
    return;
  }
  if (c != '{' && c != '[') {
    while (pos_ < text_.size() && IsScalarByte(text_[pos_])) ++pos_;
    return;
  }
  std::size_t depth = 0;
  while (pos_ < text_.size()) {
    c = text_[pos_];
    if (c == '"') {
      pos_ = StringEnd(text_, pos_);
      continue;
    }
    ++pos_;
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return;
  }
}

bool Reader::ReadBool() {
  bool v = Peek() == 't';
  pos_ += v ? 4 : 5;
  return v;
}

std::string_view Reader::ReadNumber() {
  Peek();
  std::size_t start = pos_;
  while (pos_ < text_.size() && IsScalarByte(text_[pos_])) ++pos_;
  return text_.substr(start, pos_ - start);
}

std::string_view Reader::StringLiteral() {
  Peek();
  std::size_t start = pos_;
  pos_ = StringEnd(text_, pos_);
  return text_.substr(start, pos_ - start);
}

void Reader::ReadString(std::string& out) {
  std::string_view lit = StringLiteral();
  std::string_view body = lit.substr(1, lit.size() - 2);
  if (NeedsUnquoting(body)) Unquote(lit, out);
  else out.assign(body);
}

JsonRaw Reader::ReadRaw() {
  Peek();
  std::size_t start = pos_;
  SkipValue();
  return JsonRaw(text_.substr(start, pos_ - start));
}

void Reader::BeginObject() {
  Peek();
  ++pos_;
}

bool Reader::NextMember(std::string_view& key) {
  char c = Peek();
  if (c == '}' || c == '\0') {
    ++pos_;
    return false;
  }
  if (c == ',') {
    ++pos_;
    Peek();
  }
  std::string_view lit = StringLiteral();
  std::string_view body = lit.substr(1, lit.size() - 2);
  if (NeedsUnquoting(body)) {
    Unquote(lit, key_);
    key = key_;
  } else {
    key = body;
  }
  Peek();
  ++pos_;  // ':'
  return true;
}

void Reader::BeginArray() {
  Peek();
  ++pos_;
}

bool Reader::NextElement() {
  char c = Peek();
  if (c == ']' || c == '\0') {
    ++pos_;
    return false;
  }
  if (c == ',') ++pos_;
  return true;
}

void Reader::TypeError(std::string_view value, std::string go_type) {
  if (saved_) return;
  std::string text = "json: cannot unmarshal ";
  text += value;
  if (!context_.empty()) {
    text += " into Go struct field ";
    text += context_.back().record;
    for (std::size_t i = 0; i < context_.size(); ++i) {
      text += '.';
      text += context_[i].key;
    }
  } else {
    text += " into Go value";
  }
  text += " of type ";
  text += go_type;
  saved_ = UnmarshalTypeError(std::move(text));
}

void Reader::Mismatch(std::string go_type) {
  const char* word = KindWord(Peek());
  SkipValue();
  TypeError(word, std::move(go_type));
}

void Reader::MismatchInterface(std::string go_type) {
  if (IsNumberStart(Peek())) {
    // The peer converts the number before it looks at the target.
    std::string_view text = ReadNumber();
    double d;
    if (!ParseFloat64(text, d)) TypeError("number " + std::string(text), "float64");
    else TypeError("number", std::move(go_type));
    return;
  }
  Mismatch(std::move(go_type));
}

void Reader::SaveError(Error err) {
  if (!saved_) saved_ = std::move(err);
}

void Reader::PushField(std::string_view record, std::string_view key) { context_.push_back({record, key}); }
void Reader::PopField() { context_.pop_back(); }

// ---- leaf values ----

void ReadFloat(Reader& r, double& v) {
  std::string_view text = r.ReadNumber();
  if (!ParseFloat64(text, v)) r.TypeError("number " + std::string(text), "float64");
}

namespace {
struct Base64Table {
  unsigned char map[256];
  constexpr Base64Table() : map() {
    for (auto& m : map) m = 0xff;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr Base64Table kBase64;

// Standard padded base64 with the peer's leniency (CR and LF skipped, trailing bits ignored) and
// its error offsets. Returns the offset of the offending byte, or -1 on success.
long DecodeBase64(std::string_view src, Bytes& out) {
  const std::size_t n = src.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(src[i]); };
  auto skip_newlines = [&](std::size_t& si) {
    while (si < n && (at(si) == '\n' || at(si) == '\r')) ++si;
  };
  out.clear();
  out.reserve(n / 4 * 3);
  std::size_t si = 0;
  while (si < n) {
    unsigned char dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    long trailing = -1;
    for (int j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return -1;
        return static_cast<long>(si) - j;
      }
      unsigned char in = at(si++);
      unsigned char v = kBase64.map[in];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        --j;
        continue;
      }
      if (in != '=') return static_cast<long>(si) - 1;
      if (j < 2) return static_cast<long>(si) - 1;
      if (j == 2) {
        skip_newlines(si);
        if (si == n) return static_cast<long>(n);
        if (at(si) != '=') return static_cast<long>(si) - 1;
        ++si;
      }
      skip_newlines(si);
      if (si < n) trailing = static_cast<long>(si);
      dlen = j;
      break;
    }
    unsigned val = unsigned(dbuf[0]) << 18 | unsigned(dbuf[1]) << 12 | unsigned(dbuf[2]) << 6 | dbuf[3];
    const unsigned char bytes[3] = {static_cast<unsigned char>(val >> 16), static_cast<unsigned char>(val >> 8),
                                    static_cast<unsigned char>(val)};
    out.insert(out.end(), bytes, bytes + (dlen - 1));
    if (trailing >= 0) return trailing;
  }
  return -1;
}
}  // namespace

void ReadBase64(Reader& r, Bytes& v) {
  std::string text;
  r.ReadString(text);
  Bytes decoded;
  long bad = DecodeBase64(text, decoded);
  if (bad >= 0) r.SaveError(Base64Error(static_cast<std::size_t>(bad)));
  else v = std::move(decoded);
}

namespace {
// Scalars into a dynamic value. A number out of range leaves a field as it was but gives null
// inside arrays and objects, as the peer does.
void ReadAnyScalar(Reader& r, Any& v, bool nested) {
  switch (r.Peek()) {
    case 'n':
      r.SkipValue();
      v = nullptr;
      return;
    case 't':
    case 'f':
      v = r.ReadBool();
      return;
    case '"': {
      std::string s;
      r.ReadString(s);
      v = std::move(s);
      return;
    }
    default: {
      std::string_view text = r.ReadNumber();
      double d;
      if (ParseFloat64(text, d)) {
        v = d;
      } else {
        r.TypeError("number " + std::string(text), "float64");
        if (nested) v = nullptr;
      }
    }
  }
}
}  // namespace

// Iterative, so that the depth the scanner allows cannot exhaust the stack. Each open container
// is a pointer to its Any; elements are appended to a container only after the one before it is
// complete, so the pointers stay valid.
void ReadAny(Reader& r, Any& root) {
  std::vector<Any*> open;
  Any* target = &root;
  for (;;) {
    const char c = r.Peek();
    if (c == '[') {
      *target = Any::Array{};
      r.BeginArray();
      open.push_back(target);
    } else if (c == '{') {
      *target = Any::Object{};
      r.BeginObject();
      open.push_back(target);
    } else {
      ReadAnyScalar(r, *target, !open.empty());
    }
    // Find the slot of the next value, closing finished containers.
    for (;;) {
      if (open.empty()) return;
      Any* top = open.back();
      if (auto* arr = std::get_if<Any::Array>(&top->v)) {
        if (r.NextElement()) {
          target = &arr->emplace_back();
          break;
        }
      } else {
        std::string_view key;
        if (r.NextMember(key)) {
          auto& obj = std::get<Any::Object>(top->v);
          target = &obj.insert_or_assign(std::string(key), Any{}).first->second;
          break;
        }
      }
      open.pop_back();
    }
  }
}


}  // namespace json_detail

// ---- JsonRaw ----

JsonKind JsonRaw::kind() const {
  switch (text_.empty() ? 'n' : text_[0]) {
    case 'n': return JsonKind::kNull;
    case 't': case 'f': return JsonKind::kBool;
    case '"': return JsonKind::kString;
    case '[': return JsonKind::kArray;
    case '{': return JsonKind::kObject;
    default: return JsonKind::kNumber;
  }
}

std::string JsonRaw::String() const {
  std::string out;
  if (kind() == JsonKind::kString) json_detail::Unquote(text_, out);
  return out;
}

bool JsonRaw::Float64(double& out) const {
  return kind() == JsonKind::kNumber && json_detail::ParseFloat64(text_, out);
}

}  // namespace base
