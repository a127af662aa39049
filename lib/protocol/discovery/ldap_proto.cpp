/*
 * Translates between LDAP messages and their BER bytes, without any I/O. The request builders wrap
 * an operation and its message id in one sequence, and SearchRequest also compiles the text filter
 * through the recursive ParseFilter. In the other direction Decode checks the structure, reads the
 * id and the operation tag, and lets Result or Entry fill the Response. Matching the id to a
 * request is left to the caller.
 */
#include "discovery/ldap_proto.hpp"

#include <cctype>

#include "discovery/ber.hpp"

namespace discovery::ldap {
namespace {

constexpr std::uint8_t kApplication = 0x40;
constexpr std::uint8_t kContext = 0x80;
// Bounds the recursion in ParseFilter. The outermost filter has depth 0, so nine levels pass and a
// tenth is refused.
constexpr int kMaxFilterDepth = 8;

// Parses one parenthesised filter at the front of `text` into `w`.
base::Error ParseFilter(std::string_view& text, ber::Writer& w, int depth) {
  // On success `text` has moved past the closing parenthesis, so the caller goes on with whatever
  // follows. After an error the writer holds half a filter and must be thrown away, as
  // SearchRequest does.
  if (depth > kMaxFilterDepth) return base::NewError("ldap: filter nested too deeply");
  if (text.empty() || text.front() != '(') return base::NewError("ldap: filter: \"(\" expected");
  text.remove_prefix(1);
  if (text.empty()) return base::NewError("ldap: filter cut short");
  char c = text.front();
  if (c == '&' || c == '|' || c == '!') {
    text.remove_prefix(1);
    // The choice numbers are LDAP's own: and is 0, or is 1, not is 2.
    w.Begin(kContext | (c == '&' ? 0 : c == '|' ? 1 : 2));
    int items = 0;
    // In "(&(a=b)(c=*))" this runs twice, each call consuming one inner filter, and stops at the
    // outer ")", which the common check at the end removes.
    while (!text.empty() && text.front() == '(') {
      if (c == '!' && items == 1) return base::NewError("ldap: filter: \"!\" takes one filter");
      if (base::Error err = ParseFilter(text, w, depth + 1)) return err;
      ++items;
    }
    if (items == 0) return base::NewError("ldap: filter: empty list");
    w.End();
  } else {
    // The first ")" ends the item, so one inside a value has to be written as the escape \29.
    std::size_t close = text.find(')');
    if (close == std::string_view::npos) return base::NewError("ldap: filter cut short");
    std::string_view item = text.substr(0, close);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return base::NewError("ldap: filter: item without \"=\"");
    std::string_view attr = item.substr(0, eq);
    std::string_view raw = item.substr(eq + 1);
    // The operators ~=, <=, >= and := leave their first character at the end of the attribute:
    // "a>=5" splits into "a>" and "5". Without this check it would be sent as an equality test on
    // an attribute named "a>".
    if (attr.back() == '~' || attr.back() == '<' || attr.back() == '>' || attr.back() == ':') {
      return base::NewError("ldap: filter: only equality and presence are supported");
    }
    // A lone star asks for presence and has no value part; a star inside a longer value would be a
    // substring match and is refused below.
    if (raw == "*") {
      w.Octets(attr, kContext | 7);
    } else {
      std::string value;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '*' || raw[i] == '(') return base::NewError("ldap: filter: only equality and presence are supported");
        if (raw[i] != '\\') {
          value.push_back(raw[i]);
          continue;
        }
        // Both digits must lie inside the value: for "\2" at index 0, 0 + 2 reaches the size 2 and
        // the escape is refused. Checking the digits here also means that stoi below cannot throw.
        if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          return base::NewError("ldap: filter: bad escape");
        }
        // The escape \2a becomes the single byte 0x2a, a literal star; the index then skips both
        // digits.
        value.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      }
      w.Begin(kContext | 3);
      w.Octets(attr);
      w.Octets(value);
      w.End();
    }
    // Stops in front of the ")", so that items and lists share the closing check below.
    text.remove_prefix(close);
  }
  if (text.empty() || text.front() != ')') return base::NewError("ldap: filter: \")\" expected");
  text.remove_prefix(1);
  return nullptr;
}

// Reads the part that bind, search-done and extended answers have in common. The order of the
// three reads is the order on the wire.
bool Result(ber::Reader& op, Response& r) {
  if (!op.Integer(ber::kEnumerated, r.code)) return false;
  if (!op.Element(ber::kOctetString, r.matched_dn)) return false;
  if (!op.Element(ber::kOctetString, r.diagnostic)) return false;
  // Referrals, SASL credentials, an extended response's name and value: not needed.
  while (!op.AtEnd()) {
    if (!op.Skip()) return false;
  }
  return true;
}

// Takes the first value of the first attribute and ignores the rest, which fits a search that asks
// for one attribute. An entry with no attributes, or with an empty value set, is still valid and
// leaves has_value false.
bool Entry(ber::Reader& op, Response& r) {
  std::string_view name;
  ber::Reader attrs, attr, values;
  if (!op.Element(ber::kOctetString, name) || !op.Enter(ber::kSequence, attrs)) return false;
  if (attrs.AtEnd()) return op.AtEnd() || op.Fail("trailing data in an entry");
  // Errors of the nested readers are copied into `op`, because Decode looks for the reason only in
  // `op` and in the message reader.
  if (!attrs.Enter(ber::kSequence, attr)) return op.Fail(attrs.error());
  std::string_view type;
  if (!attr.Element(ber::kOctetString, type) || !attr.Enter(ber::kSet, values)) return op.Fail(attr.error());
  if (!values.AtEnd()) {
    if (!values.Element(ber::kOctetString, r.value)) return op.Fail(values.error());
    r.has_value = true;
  }
  return true;
}

// Prints both digits, high half first: 0x4a gives "0x4a".
std::string Hex(std::uint8_t b) {
  const char* digits = "0123456789abcdef";
  return std::string("0x") + digits[b >> 4] + digits[b & 0xf];
}

}  // namespace

std::string StartTlsRequest(std::int64_t id) {
  ber::Writer w;
  w.Begin(ber::kSequence);
  w.Integer(id);
  w.Begin(kApplication | 23);
  w.Octets(kStartTlsOid, kContext | 0);
  w.End();
  w.End();
  return w.Take();
}

// A version 3 simple bind. The returned string holds the password in clear, so the caller has to
// wipe it, as BindStep does.
std::string BindRequest(std::int64_t id, std::string_view dn, std::string_view password) {
  ber::Writer w;
  w.Begin(ber::kSequence);
  w.Integer(id);
  w.Begin(kApplication | 0);
  w.Integer(3);
  w.Octets(dn);
  w.Octets(password, kContext | 0);
  w.End();
  w.End();
  return w.Take();
}

std::string UnbindRequest(std::int64_t id) {
  ber::Writer w;
  w.Begin(ber::kSequence);
  w.Integer(id);
  w.Octets("", kApplication | 2);
  w.End();
  return w.Take();
}

// Fields are written in the fixed order LDAP expects, so they cannot be rearranged. A bad filter
// returns an error and the partly written message is discarded.
base::Result<std::string> SearchRequest(std::int64_t id, std::string_view base_dn, std::string_view filter,
                                        std::string_view attribute) {
  ber::Writer w;
  w.Begin(ber::kSequence);
  w.Integer(id);
  w.Begin(kApplication | 3);
  w.Octets(base_dn);
  w.Integer(0, ber::kEnumerated);  // the base object only
  w.Integer(0, ber::kEnumerated);  // never dereference aliases
  w.Integer(0);                    // no size limit
  w.Integer(0);                    // no time limit
  w.Boolean(false);                // values, not just types
  std::string_view rest = filter;
  if (base::Error err = ParseFilter(rest, w, 0)) return err;
  // ParseFilter stops after one complete filter, so "(a=b)(c=d)" leaves "(c=d)" here and is
  // refused.
  if (!rest.empty()) return base::NewError("ldap: filter: trailing text");
  w.Begin(ber::kSequence);
  w.Octets(attribute);
  w.End();
  w.End();
  w.End();
  return w.Take();
}

// Resets the response first, so nothing from an earlier message survives. After a false return
// only `why` is meaningful; the response may be partly filled.
bool Decode(std::string_view message, Response& r, std::string& why) {
  r = Response{};
  if (!ber::CheckStructure(message, why)) return false;
  ber::Reader outer(message), msg, op;
  auto failed = [&](ber::Reader& rd) {
    why = rd.error().empty() ? "malformed message" : rd.error();
    return false;
  };
  if (!outer.Enter(ber::kSequence, msg)) return failed(outer);
  // The caller passes exactly one message, so bytes behind it mean that the framing is off.
  if (!outer.AtEnd()) {
    why = "trailing data after the message";
    return false;
  }
  if (!msg.Integer(ber::kInteger, r.id)) return failed(msg);
  // Zero is let through: the directory uses it for notices that answer no request, which
  // Session::Unexpected recognises.
  if (r.id < 0) {
    why = "negative message id";
    return false;
  }
  // The tag is only looked at, not consumed, so the Enter or Skip below still finds it.
  if (!msg.PeekTag(r.op)) {
    msg.Fail("operation missing");
    return failed(msg);
  }
  switch (r.op) {
    case kBindResponse:
    case kSearchResultDone:
    case kExtendedResponse:
      // Either reader can have failed: if the message reader is still fine, the fault lies inside
      // the operation and `op` has the reason.
      if (!msg.Enter(r.op, op) || !Result(op, r)) return failed(msg.ok() ? op : msg);
      break;
    case kSearchResultEntry:
      if (!msg.Enter(r.op, op) || !Entry(op, r)) return failed(msg.ok() ? op : msg);
      break;
    case kSearchResultReference:
      // The referred addresses are not followed; the caller only needs to know that a reference
      // came.
      if (!msg.Skip()) return failed(msg);
      break;
    default:
      why = "unexpected operation " + Hex(r.op);
      return false;
  }
  // Controls, if any, are not needed.
  std::uint8_t tag = 0;
  if (msg.PeekTag(tag) && tag == (kContext | ber::kConstructed | 0) && !msg.Skip()) return failed(msg);
  if (!msg.AtEnd()) {
    why = msg.ok() ? "trailing data in the message" : msg.error();
    return false;
  }
  return true;
}

// Codes not listed, such as 5, give "Unknown error"; the callers print the number beside it, so
// the cause can still be told. The views point at string literals and stay valid.
std::string_view ResultName(std::int64_t code) {
  switch (code) {
    case 0: return "Success";
    case 1: return "Operations error";
    case 2: return "Protocol error";
    case 3: return "Time limit exceeded";
    case 4: return "Size limit exceeded";
    case 7: return "Auth method not supported";
    case 8: return "Strong(er) authentication required";
    case 10: return "Referral";
    case 11: return "Administrative limit exceeded";
    case 12: return "Critical extension is unavailable";
    case 13: return "Confidentiality required";
    case 14: return "SASL bind in progress";
    case 16: return "No such attribute";
    case 17: return "Undefined attribute type";
    case 18: return "Inappropriate matching";
    case 19: return "Constraint violation";
    case 20: return "Type or value exists";
    case 21: return "Invalid syntax";
    case 32: return "No such object";
    case 33: return "Alias problem";
    case 34: return "Invalid DN syntax";
    case 36: return "Alias dereferencing problem";
    case 48: return "Inappropriate authentication";
    case 49: return "Invalid credentials";
    case 50: return "Insufficient access";
    case 51: return "Server is busy";
    case 52: return "Server is unavailable";
    case 53: return "Server is unwilling to perform";
    case 54: return "Loop detected";
    case 64: return "Naming violation";
    case 65: return "Object class violation";
    case 66: return "Operation not allowed on non-leaf";
    case 67: return "Operation not allowed on RDN";
    case 68: return "Already exists";
    case 69: return "Cannot modify object class";
    case 80: return "Other (e.g., implementation specific) error";
    default: return "Unknown error";
  }
}

}  // namespace discovery::ldap
