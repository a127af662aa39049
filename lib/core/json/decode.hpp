// JSON reading over the field tables: the templates that fill a value from checked JSON text, on
// top of the scanner (json_scanner.hpp: syntax, extent of the value, syntax errors) and the reader
// (json_reader.hpp: a cursor over checked text, unquoting, numbers, type errors and their context).
// Use through base/json.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/reader.hpp"
#include "json/scanner.hpp"
#include "base/record.hpp"

namespace base::json_detail {

template <class T>
void Read(Reader& r, T& v);

template <Record R>
constexpr auto RecordKeys() {
  std::array<std::string_view, FieldCount<R>()> keys{};
  std::size_t i = 0;
  ForEachField<R>([&](const auto& f) { keys[i++] = f.json; });
  return keys;
}

template <Record R>
void ReadRecord(Reader& r, R& rec) {
  static constexpr auto keys = RecordKeys<R>();
  r.BeginObject();
  std::string_view key;
  while (r.NextMember(key)) {
    std::size_t idx = MatchKey(key, keys.data(), keys.size());
    if (idx == keys.size()) {
      r.SkipValue();
      continue;
    }
    r.PushField(RecordInfo<R>::name, keys[idx]);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((idx == I ? (Read(r, std::get<I>(RecordInfo<R>::fields).of(rec)), 0) : 0), ...);
    }(std::make_index_sequence<keys.size()>{});
    r.PopField();
    if (r.Stopped()) return;
  }
}

template <class T>
void ReadInteger(Reader& r, T& v) {
  std::string_view text = r.ReadNumber();
  bool ok;
  if constexpr (std::is_signed_v<T>) {
    std::int64_t n;
    ok = ParseInt64(text, n) && n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max();
    if (ok) v = static_cast<T>(n);
  } else {
    std::uint64_t n;
    ok = ParseUint64(text, n) && n <= std::numeric_limits<T>::max();
    if (ok) v = static_cast<T>(n);
  }
  if (!ok) r.TypeError("number " + std::string(text), GoTypeName<T>());
}

template <class V>
void ReadVector(Reader& r, V& v) {
  r.BeginArray();
  std::size_t n = 0;
  while (r.NextElement()) {
    if (n == v.size()) v.emplace_back();
    Read(r, v[n++]);
    if (r.Stopped()) return;
  }
  v.resize(n);
}

template <class M>
void ReadMap(Reader& r, M& m) {
  r.BeginObject();
  std::string_view key;
  while (r.NextMember(key)) {
    std::string k(key);  // key views do not outlive the next read
    typename M::mapped_type elem{};
    Read(r, elem);
    m.insert_or_assign(std::move(k), std::move(elem));
    if (r.Stopped()) return;
  }
}

template <class T>
void Read(Reader& r, T& v) {
  const char c = r.Peek();
  if constexpr (CustomValue<T>::value) {
    if (Error err = CustomValue<T>::JsonRead(r.ReadRaw(), v)) r.Stop(std::move(err));
  } else if constexpr (IsOptional<T>::value) {
    if (c == 'n') {
      r.SkipValue();
      v.reset();
    } else {
      using E = typename IsOptional<T>::elem;
      // The peer allocates before it checks the kind; a list or map it allocated that way stays
      // nil, which is written as null, as an absent one is here.
      if constexpr (IsVector<E>::value || IsStringMap<E>::value) {
        const bool fits = c == (IsVector<E>::value ? '[' : '{') || (std::is_same_v<E, Bytes> && c == '"');
        if (!v && !fits) return r.Mismatch(GoTypeName<E>());
      }
      if (!v) v.emplace();
      Read(r, *v);
    }
  } else if constexpr (std::is_same_v<T, Any>) {
    ReadAny(r, v);
  } else if (c == 'n') {
    r.SkipValue();
    if constexpr (IsVector<T>::value || IsStringMap<T>::value) v.clear();
    else if constexpr (std::is_same_v<T, Error>) v.reset();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c == 't' || c == 'f') v = r.ReadBool();
    else r.Mismatch("bool");
  } else if constexpr (Integer<T>) {
    if (IsNumberStart(c)) ReadInteger(r, v);
    else r.Mismatch(GoTypeName<T>());
  } else if constexpr (std::is_same_v<T, double>) {
    if (IsNumberStart(c)) ReadFloat(r, v);
    else r.Mismatch("float64");
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (c == '"') r.ReadString(v);
    else r.Mismatch("string");
  } else if constexpr (IsVector<T>::value) {
    if constexpr (std::is_same_v<T, Bytes>) {
      if (c == '"') return ReadBase64(r, v);
    }
    if (c == '[') ReadVector(r, v);
    else r.Mismatch(GoTypeName<T>());
  } else if constexpr (IsStringMap<T>::value) {
    if (c == '{') ReadMap(r, v);
    else r.Mismatch(GoTypeName<T>());
  } else if constexpr (std::is_same_v<T, Error>) {
    r.MismatchInterface("error");
  } else if constexpr (Record<T>) {
    if (c == '{') ReadRecord(r, v);
    else r.Mismatch(std::string(RecordGoType<T>()));
  } else {
    static_assert(sizeof(T) == 0, "type outside the record value model");
  }
}

}  // namespace base::json_detail
