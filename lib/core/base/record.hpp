// Records are described once. Each record is a plain struct plus one field table
// (a specialisation of RecordInfo) naming, per member, its peer-language field name (used by gob and
// by %+v) and its JSON key. JSON reading and writing, gob, the Go-style formatter and field-by-field
// equality all walk that one table; no record has a hand-written codec.
//
//   struct GetHealthReq { std::uint64_t RunID = 0; };
//   template <> struct base::RecordInfo<GetHealthReq> {
//     static constexpr std::string_view name = "GetHealthReq";
//     static constexpr auto fields = std::tuple{base::field("RunID", "runId", &GetHealthReq::RunID)};
//   };
//
// Member types understood by every consumer (the value model):
//   bool; std::int8_t..std::int64_t, std::uint8_t..std::uint64_t; GoInt / GoUint (the peer's
//   platform-sized int and uint, distinct C++ types so their names print right); double;
//   std::string; Bytes; std::vector<T>; std::map<std::string, T>; std::optional<T> (a pointer that
//   may be nil; std::optional<std::vector<T>> is instead the peer's list whose nil and empty forms
//   differ in JSON, null and [], and otherwise reads, prints and travels as the list); nested records; base::Error (an error interface: null is nil); Any (a JSON-like
//   dynamic value, the peer's interface{}).
// A type with its own wire forms (a text-or-number time, say) specialises CustomValue<T> and
// provides the functions each consumer documents for it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace base {

using GoInt = long long;            // distinct from std::int64_t (long) so it names itself "int"
using GoUint = unsigned long long;  // likewise "uint"
using Bytes = std::vector<std::uint8_t>;

// A JSON-like dynamic value: what the peer's interface{} holds after JSON decoding.
struct Any {
  using Array = std::vector<Any>;
  using Object = std::map<std::string, Any>;
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v;

  Any() : v(nullptr) {}
  template <class T>
    requires std::is_constructible_v<decltype(v), T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Any>)
  Any(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit by design
  Any(const Any&) = default;
  Any(Any&&) noexcept = default;
  Any& operator=(const Any&) = default;
  Any& operator=(Any&&) noexcept = default;
  // Values come from outside input and may nest thousands of levels deep: they are taken apart
  // level by level, so freeing one never recurses once per level on the stack.
  ~Any() {
    if (v.index() >= 4) ReleaseNested();
  }
  bool operator==(const Any&) const = default;

 private:
  void ReleaseNested() noexcept;
};

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1,  // JSON writing leaves the key out when the value is empty
};

template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;
  std::string_view name;  // peer field name: gob matching, %+v
  std::string_view json;  // JSON key
  M R::*member;
  unsigned flags = kNoFlags;

  M& of(R& r) const { return r.*member; }
  const M& of(const R& r) const { return r.*member; }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, std::string_view json, M R::*member, unsigned flags = kNoFlags) {
  return Field<R, M>{name, json, member, flags};
}

// Specialise per record: static constexpr std::string_view name; static constexpr auto fields.
// Optional: static constexpr std::string_view go_type = "pkg.Name" (the qualified name, for %T and
// JSON type errors; defaults to name).
template <class R>
struct RecordInfo;

template <class R>
concept Record = requires {
  { RecordInfo<R>::name } -> std::convertible_to<std::string_view>;
  RecordInfo<R>::fields;
};

template <Record R, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... fl) { (f(fl), ...); }, RecordInfo<R>::fields);
}

template <Record R>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<R>::fields)>>;
}

template <Record R>
constexpr std::string_view RecordGoType() {
  if constexpr (requires { RecordInfo<R>::go_type; }) return RecordInfo<R>::go_type;
  else return RecordInfo<R>::name;
}

// Extension point for values with their own codecs.
template <class T>
struct CustomValue : std::false_type {};

// Shape traits shared by the consumers.
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type { using elem = T; };
template <class T> struct IsStringMap : std::false_type {};
template <class T, class C, class A> struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type { using elem = T; };
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type { using elem = T; };
template <class T> struct IsOptionalList : std::false_type {};
template <class T> struct IsOptionalList<std::optional<std::vector<T>>> : std::true_type { using list = std::vector<T>; };

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// The peer-language name of a value type ("uint64", "[]string", "map[string]int", "pkg.Rec").
template <class T>
std::string GoTypeName() {
  using std::is_same_v;
  if constexpr (CustomValue<T>::value) return std::string(CustomValue<T>::go_type);
  else if constexpr (is_same_v<T, bool>) return "bool";
  else if constexpr (is_same_v<T, GoInt>) return "int";
  else if constexpr (is_same_v<T, GoUint>) return "uint";
  else if constexpr (Integer<T>) return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  else if constexpr (is_same_v<T, double>) return "float64";
  else if constexpr (is_same_v<T, std::string>) return "string";
  else if constexpr (is_same_v<T, Error>) return "error";
  else if constexpr (is_same_v<T, Any>) return "interface {}";
  else if constexpr (IsVector<T>::value) return "[]" + GoTypeName<typename IsVector<T>::elem>();
  else if constexpr (IsStringMap<T>::value) return "map[string]" + GoTypeName<typename IsStringMap<T>::elem>();
  else if constexpr (IsOptionalList<T>::value) return GoTypeName<typename IsOptionalList<T>::list>();
  else if constexpr (IsOptional<T>::value) return "*" + GoTypeName<typename IsOptional<T>::elem>();
  else if constexpr (Record<T>) return std::string(RecordGoType<T>());
  else static_assert(sizeof(T) == 0, "type outside the record value model");
}

// Field-by-field equality over the tables (errors compare by text, nil equal only to nil).
template <class T>
bool ValuesEqual(const T& a, const T& b);

template <Record R>
bool RecordsEqual(const R& a, const R& b) {
  bool eq = true;
  ForEachField<R>([&](const auto& f) { eq = eq && ValuesEqual(f.of(a), f.of(b)); });
  return eq;
}

template <class T>
bool ValuesEqual(const T& a, const T& b) {
  if constexpr (Record<T>) return RecordsEqual(a, b);
  else if constexpr (std::is_same_v<T, Error>) return (!a && !b) || (a && b && a->Error() == b->Error());
  else if constexpr (IsVector<T>::value && !std::is_same_v<T, Bytes>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!ValuesEqual(a[i], b[i])) return false;
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia->first != ib->first || !ValuesEqual(ia->second, ib->second)) return false;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || ValuesEqual(*a, *b));
  } else return a == b;
}

}  // namespace base
