// A cursor over JSON text that the scanner has already checked (one complete, well-formed value),
// with the peer's rules for unquoting strings, parsing numbers and base64, matching keys, and its
// type errors: the first one is kept with the record and field path where it happened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace base {

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

// One JSON value exactly as received (checked for syntax, no surrounding white space): what a
// custom value's JsonRead hook is given.
class JsonRaw {
 public:
  explicit JsonRaw(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }
  JsonKind kind() const;
  // kString: the unquoted text (escapes resolved, invalid UTF-8 as U+FFFD).
  std::string String() const;
  // kBool: the value.
  bool Bool() const { return text_ == "true"; }
  // kNumber: the value as a double, as the peer parses it; false when it is out of range.
  bool Float64(double& out) const;

 private:
  std::string_view text_;
};

namespace json_detail {

inline bool IsNumberStart(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// Field whose key is `key` exactly, else the first equal apart from letter case; n when none.
std::size_t MatchKey(std::string_view key, const std::string_view* keys, std::size_t n);
// The peer's case-insensitive key comparison (ASCII letters, plus U+212A for k and U+017F for s).
bool KeyEqualFold(std::string_view field_key, std::string_view key);

bool ParseInt64(std::string_view number, std::int64_t& out);    // integral JSON number text
bool ParseUint64(std::string_view number, std::uint64_t& out);  // integral, no sign
bool ParseFloat64(std::string_view number, double& out);        // false when out of range

// Unquotes a checked JSON string literal (with its quotes) into out, replacing what is not UTF-8.
void Unquote(std::string_view literal, std::string& out);

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Next significant byte ('\0' at the end); white space before it is consumed.
  char Peek();
  void SkipValue();
  bool ReadBool();
  std::string_view ReadNumber();
  void ReadString(std::string& out);
  JsonRaw ReadRaw();

  void BeginObject();                     // at '{'
  bool NextMember(std::string_view& key);  // false at '}'; key valid until the next read
  void BeginArray();                      // at '['
  bool NextElement();                     // false at ']'

  // Type errors: the first is kept; value is what was found ("string", "number 300").
  void TypeError(std::string_view value, std::string go_type);
  // Skips the value at the cursor and records a type error naming its JSON kind.
  void Mismatch(std::string go_type);
  // The same for an interface target other than Any (an error): numbers are converted first.
  void MismatchInterface(std::string go_type);
  void SaveError(Error err);  // a non-type error kept like a type error (bad base64, say)
  void PushField(std::string_view record, std::string_view key);
  void PopField();
  // An error that ends reading at once (a custom hook's).
  void Stop(Error err) { stop_ = std::move(err); }
  bool Stopped() const { return stop_ != nullptr; }
  Error Result() const { return stop_ ? stop_ : saved_; }

 private:
  struct Context {
    std::string_view record;
    std::string_view key;
  };
  std::string_view StringLiteral();  // consumes a string literal, returns it with its quotes

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string key_;  // unquoted key when it had escapes
  std::vector<Context> context_;
  Error saved_;
  Error stop_;
};

void ReadFloat(Reader& r, double& v);
void ReadBase64(Reader& r, Bytes& v);
void ReadAny(Reader& r, Any& v);

}  // namespace json_detail
}  // namespace base
