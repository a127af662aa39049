// Leaf writers of JSON values: floats in the peer's form, base64, dynamic values, indentation.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace base::json_detail {

// The shortest digits that read back exactly, laid out as the peer does: plain decimal notation,
// or exponent notation when the magnitude is below 1e-6 or from 1e21 (with "e-7", not "e-07").
void AppendFloat(Writer& w, double d) {
  std::string& out = w.out;
  if (std::isnan(d) || std::isinf(d)) {
    // Only the first NaN or infinity is named in bad_value; later ones leave it alone. The null
    // below just keeps the text well-formed, and w.failed carries the error.
    if (!w.failed) {
      w.failed = true;
      w.bad_value = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    }
    out.append("null");
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that round-trip, at most 17 for a
  // double, so 64 bytes suffice and res.ec needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  const double abs = std::fabs(d);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::size_t n = sci.size();
    // to_chars pads the exponent to two digits: 1e-07 loses its zero and becomes 1e-7, while 1e-10
    // and 1e+21 go out unchanged.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  // Plain notation from the shortest digits (not from the exact binary value, which to_chars'
  // fixed form would print for large integers).
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::string digits;
  std::size_t e = sci.find('e');
  for (std::size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  int exp = 0;
  // from_chars accepts a minus but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const int nd = static_cast<int>(digits.size());
  const int point = exp + 1;  // digits before the decimal point
  // 1.5e-04 has digits "15" and point -3, giving "0." + "000" + "15". Zero arrives as 0e+00, so
  // its point is 1 and the next branch writes "0".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= nd) {
    // 1.5e+02 has point 3 but two digits, so one zero is added: 150.
    out.append(digits);
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

// Empty input gives an empty quoted string, not null.
void AppendBase64(std::string& out, const Bytes& b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (b.size() + 2) / 3 * 4 + 2);
  out.push_back('"');
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    unsigned v = unsigned(b[i]) << 16 | unsigned(b[i + 1]) << 8 | b[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte yields two characters and "==", two yield three and "=": a lone 0x4d becomes
  // "TQ==".
  if (std::size_t rest = b.size() - i; rest > 0) {
    unsigned v = unsigned(b[i]) << 16 | (rest == 2 ? unsigned(b[i + 1]) << 8 : 0u);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

// Recurses with no depth limit of its own, so nesting costs stack. A NaN deep inside sets
// w.failed, but the walk still runs to the end.
void AppendAny(Writer& w, const Any& a) {
  struct Visit {
    Writer& w;
    void operator()(std::nullptr_t) const { w.out.append("null"); }
    void operator()(bool b) const { w.out.append(b ? "true" : "false"); }
    void operator()(double d) const { AppendFloat(w, d); }
    void operator()(const std::string& s) const { AppendString(w.out, s); }
    void operator()(const Any::Array& arr) const {
      w.out.push_back('[');
      for (std::size_t i = 0; i < arr.size(); ++i) {
        if (i) w.out.push_back(',');
        AppendAny(w, arr[i]);
      }
      w.out.push_back(']');
    }
    void operator()(const Any::Object& obj) const {
      w.out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : obj) {
        if (!first) w.out.push_back(',');
        first = false;
        AppendString(w.out, k);
        w.out.push_back(':');
        AppendAny(w, v);
      }
      w.out.push_back('}');
    }
  };
  std::visit(Visit{w}, a.v);
}

// Expects compact, well-formed JSON: white space between tokens would be copied through, and
// unbalanced brackets would upset depth.
std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool need_indent = false;  // delayed so that {} and [] stay on one line
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    // The first element after an opening bracket raises the depth, so in {"a":[]} the key is
    // indented by two spaces while [] stays closed up.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        // The string is copied whole, so brackets, commas and colons inside it are not taken for
        // structure. A backslash skips the byte after it, so \" does not end the string.
        std::size_t j = i + 1;
        while (j < compact.size() && compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
        out.append(compact, i, j + 1 - i);
        i = j;
        break;
      }
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace base::json_detail
