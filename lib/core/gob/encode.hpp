// Writing values in gob form, driven at compile time by the field tables: no per-field lookups and
// no allocation beyond the output buffer.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#include "gob/types.hpp"
#include "gob/wire.hpp"
#include "base/record.hpp"

namespace base::gob::detail {

void EncodeAny(Writer& w, const Any& v);  // an interface{} value: name, type, counted value

// Whether a struct field is left out, as Go leaves out zero fields. Records are always sent.
template <class T>
bool Omitted(const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    if constexpr (IsStringMap<typename IsOptional<T>::elem>::value) return false;  // non-nil map
    else return Omitted(*v);
  } else if constexpr (Record<T>) return false;
  else if constexpr (std::is_same_v<T, Error>) return true;  // always sent as nil
  else if constexpr (std::is_same_v<T, Any>) return std::holds_alternative<std::nullptr_t>(v.v);
  else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else return v == T{};
}

template <Record R>
void EncodeStruct(Writer& w, const R& rec);

template <class T>
void EncodeValue(Writer& w, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (v) EncodeValue(w, *v);
    else EncodeValue(w, typename IsOptional<T>::elem{});  // a nil element: its zero value, not a broken stream
  } else if constexpr (std::is_same_v<T, bool>) w.Bool(v);
  else if constexpr (Integer<T> && std::is_signed_v<T>) w.Int(v);
  else if constexpr (Integer<T>) w.Uint(v);
  else if constexpr (std::is_same_v<T, double>) w.Float(v);
  else if constexpr (std::is_same_v<T, std::string>) w.Text(v);
  else if constexpr (std::is_same_v<T, Bytes>) w.Raw(v.data(), v.size());
  else if constexpr (std::is_same_v<T, Any>) EncodeAny(w, v);
  else if constexpr (std::is_same_v<T, Error>) w.Uint(0);
  else if constexpr (IsVector<T>::value) {
    w.Uint(v.size());
    for (const auto& e : v) EncodeValue(w, e);
  } else if constexpr (IsStringMap<T>::value) {
    w.Uint(v.size());
    for (const auto& [k, e] : v) {
      w.Text(k);
      EncodeValue(w, e);
    }
  } else if constexpr (Record<T>) EncodeStruct(w, v);
  else static_assert(sizeof(T) == 0, "type outside the gob value model");
}

template <Record R>
void EncodeStruct(Writer& w, const R& rec) {
  std::size_t last = 0;  // field number + 1 of the last field written
  std::size_t index = 0;
  ForEachField<R>([&](const auto& f) {
    const auto& v = f.of(rec);
    ++index;
    if (Omitted(v)) return;
    w.Uint(index - last);
    last = index;
    EncodeValue(w, v);
  });
  w.Uint(0);
}

}  // namespace base::gob::detail
