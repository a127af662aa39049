// JSON reading and writing over the record field tables, with the rules and error texts of the
// peers' standard JSON package (Go's encoding/json), so that what we write and the errors we report
// read exactly as the peers' own.
//
// Writing (JsonEncode): compact; record keys in field order; kOmitEmpty leaves out false, 0, "",
// empty vectors, maps and Bytes, absent optionals, null errors and null Any (a record is never
// empty); "<" ">" "&" U+2028 U+2029 written as \u003c \u003e \u0026 \u2028 \u2029; control characters
// as \n \r \t or \u00XX; each byte of invalid UTF-8 as \ufffd; Bytes as standard base64; floats in
// the shortest form that reads back exactly, 'e' form below 1e-6 and from 1e21; map keys sorted.
// The value model has no "nil but present" vector or map: an empty std::vector, std::map or Bytes
// is the peer's zero value (nil) and is written as null. Where absent and empty must differ, use
// std::optional<std::vector<T>>: nullopt is written as null, an engaged empty vector as [].
// base::Error: null as null, any other as {} (the peer's error values have no exported fields).
// Any: as its JSON value (an empty Array as [], an empty Object as {}).
// NaN and infinities cannot be written: JsonMarshal fails with the peer's error, JsonEncode gives "".
//
// Reading (JsonDecode): ONE value from the front of the body (leading white space skipped, nothing
// after the value read or checked), the whole value checked for syntax before anything is stored.
// An object key fills the field whose JSON key equals it, failing that the first field whose key
// equals it apart from letter case; unknown keys are skipped; a repeated key is applied again (a
// nested record merges, a scalar is replaced). null leaves records, strings, numbers and bools
// unchanged and empties vectors, maps, Bytes, optionals, errors and Any. A value of the wrong kind
// or a number that does not fit is a type error: reading goes on (other fields are still filled)
// and the FIRST type error is returned at the end. A syntax error stops at once. Existing vector
// elements are decoded into in place (a vector of records merges element-wise), map entries are
// replaced. Nesting deeper than 10000 is a syntax error. Error texts are the peer's:
//   "EOF", "unexpected EOF", "invalid character 'x' looking for beginning of value",
//   "json: cannot unmarshal string into Go struct field GetHealthReq.runId of type uint64",
//   "json: cannot unmarshal array into Go value of type main.X", "illegal base64 data at input byte 4".
//
// Custom values. A type whose CustomValue<T> specialisation has value == true is read and written
// by hooks on that specialisation:
//   template <> struct base::CustomValue<StrOrEpochTime> : std::true_type {
//     static constexpr std::string_view go_type = "health.StrOrEpochTime";
//     static void JsonWrite(std::string& out, const StrOrEpochTime& v);       // append ONE compact value
//     static base::Error JsonRead(const base::JsonRaw& raw, StrOrEpochTime& v);
//     static bool JsonEmpty(const StrOrEpochTime& v);  // optional, for kOmitEmpty; default: never empty
//   };
// JsonRead is called for every value met at such a field, null included (as the peer calls its
// UnmarshalJSON); a non-null error from it ends the decoding at once and is returned as it stands.
// JsonRaw gives the value's kind and exact text; JsonDecode(raw.text(), x) reads it (or a part
// of it) by the general rules, and JsonAppend / JsonAppendString help JsonWrite.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/decode.hpp"
#include "json/encode.hpp"
#include "base/result.hpp"

namespace base {

// Compact JSON text of value; "" when it holds a NaN or infinite double.
template <class T>
std::string JsonEncode(const T& value) {
  json_detail::Writer w;
  w.out.reserve(256);  // most records fit: saves the first few regrowths
  json_detail::Append(w, value);
  if (w.failed) return {};
  return std::move(w.out);
}

// The same, or the peer's error ("json: unsupported value: NaN").
template <class T>
Result<std::string> JsonMarshal(const T& value) {
  json_detail::Writer w;
  w.out.reserve(256);
  json_detail::Append(w, value);
  if (w.failed) return json_detail::UnsupportedValueError(w.bad_value);
  return std::move(w.out);
}

// Indented with two spaces per level, one space after each colon, empty {} and [] kept on one line
// (the peer's MarshalIndent(v, "", "  ")); "" on failure as JsonEncode.
template <class T>
std::string JsonEncodeIndent(const T& value) {
  std::string compact = JsonEncode(value);
  if (compact.empty()) return compact;
  return json_detail::Indent(compact);
}

// Reads one JSON value from the front of body into out. Null on success.
template <class T>
Error JsonDecode(std::string_view body, T& out) {
  json_detail::ScanResult scan = json_detail::ScanValue(body);
  if (scan.error) return scan.error;
  json_detail::Reader r(body.substr(scan.begin, scan.end - scan.begin));
  json_detail::Read(r, out);
  return r.Result();
}

// The peers' json.Unmarshal: `body` must hold one JSON value and nothing after it but white space
// ("invalid character 'x' after top-level value"); an empty or cut-short body is "unexpected end of
// JSON input". Null on success.
Error JsonCheckDocument(std::string_view body);
template <class T>
Error JsonUnmarshal(std::string_view body, T& out) {
  if (Error err = JsonCheckDocument(body)) return err;
  return JsonDecode(body, out);
}

// Appends value's compact JSON (a NaN or infinity as null), for custom JsonWrite hooks.
template <class T>
void JsonAppend(std::string& out, const T& value) {
  json_detail::Writer w;
  w.out.swap(out);
  json_detail::Append(w, value);
  out.swap(w.out);
}

// Appends s as a JSON string with the escaping described above.
void JsonAppendString(std::string& out, std::string_view s);

}  // namespace base
