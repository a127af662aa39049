// JSON writing over the field tables: the templates that walk a value, and the leaf writers
// (strings, numbers, base64, Any, indentation) implemented in json_escape.cpp and json_write.cpp.
// Use through base/json.hpp.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "base/record.hpp"

namespace base::json_detail {

// Carries one write from start to finish. The templates below append to out and never look at
// failed, so the walk goes on to its end after a bad value; failed has to be read once it returns.
struct Writer {
  std::string out;
  bool failed = false;    // a value that JSON cannot hold was met (written as null)
  std::string bad_value;  // its text, for the error
};

void AppendString(std::string& out, std::string_view s);  // quoted, escaped
void AppendFloat(Writer& w, double d);
void AppendBase64(std::string& out, const Bytes& b);  // quoted
void AppendAny(Writer& w, const Any& a);
std::string Indent(std::string_view compact);
Error UnsupportedValueError(const std::string& value);

template <class T>
void AppendInteger(std::string& out, T v) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so to_chars has room and its error code is not looked at.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Decides whether a kOmitEmpty field is dropped. A custom type without JsonEmpty is never dropped.
// An optional counts as empty only when unset: one holding 0 or an empty list is still written.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (CustomValue<T>::value) {
    if constexpr (requires { CustomValue<T>::JsonEmpty(v); }) return CustomValue<T>::JsonEmpty(v);
    else return false;
  } else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else if constexpr (IsOptional<T>::value || std::is_same_v<T, Error>) return !v;
  else if constexpr (std::is_same_v<T, Any>) return std::holds_alternative<std::nullptr_t>(v.v);
  else return false;  // records are never empty
}

// Declared ahead because Append and AppendRecord call each other for nested records.
template <class T>
void Append(Writer& w, const T& v);

template <Record R>
void AppendRecord(Writer& w, const R& rec) {
  w.out.push_back('{');
  bool first = true;
  ForEachField<R>([&](const auto& f) {
    const auto& m = f.of(rec);
    // This return leaves only the lambda, so it skips one field. It comes before the comma logic:
    // with the first of two fields omitted, first is still true and the text is {"b":1}, without a
    // leading comma.
    if ((f.flags & kOmitEmpty) && IsEmpty(m)) return;
    if (!first) w.out.push_back(',');
    first = false;
    AppendString(w.out, f.json);
    w.out.push_back(':');
    Append(w, m);
  });
  w.out.push_back('}');
}

template <class T>
void Append(Writer& w, const T& v) {
  // Tested first, so a type's own JsonWrite wins over the built-in branches. It gets only the text
  // and cannot set failed.
  if constexpr (CustomValue<T>::value) {
    CustomValue<T>::JsonWrite(w.out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.out.append(v ? "true" : "false");
  } else if constexpr (Integer<T>) {
    AppendInteger(w.out, v);
  } else if constexpr (std::is_same_v<T, double>) {
    AppendFloat(w, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(w.out, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // Bytes is itself a vector, so this branch must stay ahead of the vector one, which would
    // write a list of numbers.
    if (v.empty()) w.out.append("null");
    else AppendBase64(w.out, v);
  } else if constexpr (IsVector<T>::value) {
    // A plain vector cannot tell nil from empty, so empty is written as null, which Read turns
    // back into an empty vector.
    if (v.empty()) {
      w.out.append("null");
      return;
    }
    w.out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) w.out.push_back(',');
      Append(w, v[i]);
    }
    w.out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    if (v.empty()) {
      w.out.append("null");
      return;
    }
    w.out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.out.push_back(',');
      first = false;
      AppendString(w.out, k);
      w.out.push_back(':');
      Append(w, e);
    }
    w.out.push_back('}');
  } else if constexpr (IsOptional<T>::value) {
    using E = typename IsOptional<T>::elem;
    // Empty containers are caught here because passing them on to Append would give null, the same
    // as an unset optional.
    if (!v) {
      w.out.append("null");
    } else if constexpr (IsVector<E>::value && !std::is_same_v<E, Bytes>) {
      // A present list is written as a list even when empty: this is how absent and empty differ.
      if (v->empty()) w.out.append("[]");
      else Append(w, *v);
    } else if constexpr (std::is_same_v<E, Bytes>) {
      if (v->empty()) w.out.append("\"\"");
      else Append(w, *v);
    } else if constexpr (IsStringMap<E>::value) {
      if (v->empty()) w.out.append("{}");
      else Append(w, *v);
    } else {
      Append(w, *v);
    }
  } else if constexpr (std::is_same_v<T, Error>) {
    // The error's text is not written, and Read accepts only null for an Error, so a set one does
    // not read back.
    w.out.append(v ? "{}" : "null");
  } else if constexpr (std::is_same_v<T, Any>) {
    AppendAny(w, v);
  } else if constexpr (Record<T>) {
    AppendRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "type outside the record value model");
  }
}

}  // namespace base::json_detail
