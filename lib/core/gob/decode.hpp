// Reading gob values into C++ values along a Plan (the peer's type matched once against ours).
// Struct fields dispatch through a per-record table of functions, one per field of the table.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <tuple>
#include <utility>

#include "gob/types.hpp"
#include "gob/wire.hpp"
#include "base/record.hpp"

namespace base::gob::detail {

// Fills a C++ object from the bytes of one gob value, picking the reader for its type at compile
// time and taking from the Plan what the peer sent. DecodeValue recurses through optionals,
// vectors and maps and hands records to DecodeStruct, which goes through kFieldTable back into
// DecodeValue for the member. This forward declaration lets the two call each other. On a false
// return callers stop at once: the outcome stays in the Reader's status and the target may be
// partly filled.
template <Record R>
bool DecodeStruct(Reader& r, const Plan& p, R& rec);

template <class T>
bool DecodeInt(Reader& r, T& v) {
  std::int64_t x;
  if (!r.Int(x)) return false;
  // A 64-bit target holds any x, so the check is compiled out. For int8_t, 300 is above 127 and
  // returns with v unchanged.
  if constexpr (sizeof(T) < sizeof(std::int64_t)) {
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return r.Overflow();
  }
  v = static_cast<T>(x);
  return true;
}

template <class T>
bool DecodeUint(Reader& r, T& v) {
  std::uint64_t x;
  if (!r.Uint(x)) return false;
  if constexpr (sizeof(T) < sizeof(std::uint64_t)) {
    if (x > std::numeric_limits<T>::max()) return r.Overflow();
  }
  v = static_cast<T>(x);
  return true;
}

template <class T>
bool DecodeValue(Reader& r, const Plan& p, T& v) {
  if constexpr (IsOptional<T>::value) {
    // An engaged optional is kept, so record fields absent from the input retain their old
    // contents.
    if (!v) v.emplace();
    return DecodeValue(r, p, *v);
  } else if constexpr (std::is_same_v<T, bool>) {
    std::uint64_t x;
    if (!r.Uint(x)) return false;
    v = x != 0;
    return true;
  } else if constexpr (Integer<T> && std::is_signed_v<T>) return DecodeInt(r, v);
  else if constexpr (Integer<T>) return DecodeUint(r, v);
  else if constexpr (std::is_same_v<T, double>) return r.Float(v);
  else if constexpr (std::is_same_v<T, std::string>) return r.Text(v);
  else if constexpr (std::is_same_v<T, Bytes>) return r.Blob(v);
  else if constexpr (std::is_same_v<T, Any>) return r.ReadAny(v);
  else if constexpr (std::is_same_v<T, Error>) return r.ReadError(v);
  else if constexpr (IsVector<T>::value) {
    std::uint64_t n;
    if (!r.Count(n) || !r.Enter()) return false;
    v.clear();
    // The reservation is capped by the bytes left: a count of 1000000 with 20 bytes remaining
    // reserves at most 20 slots.
    v.reserve(std::min<std::size_t>(n, r.LeftInMessage()));
    for (std::uint64_t i = 0; i < n; ++i)
      if (!DecodeValue(r, *p.elem, v.emplace_back())) return false;
    r.Leave();
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    std::uint64_t n;
    if (!r.Count(n, 2) || !r.Enter()) return false;
    std::string key;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!r.Text(key)) return false;
      auto [it, fresh] = v.try_emplace(key);
      // The map is not cleared, so entries under other keys survive. A key already present is
      // reset first, so its old value cannot mix with the new one.
      if (!fresh) it->second = {};
      if (!DecodeValue(r, *p.elem, it->second)) return false;
    }
    r.Leave();
    return true;
  } else if constexpr (Record<T>) return DecodeStruct(r, p, v);
  else static_assert(sizeof(T) == 0, "type outside the gob value model");
}

// Here p is the plan of the field's own value, not of the record R.
template <Record R, std::size_t I>
bool DecodeFieldAt(Reader& r, const Plan& p, R& rec) {
  return DecodeValue(r, p, std::get<I>(RecordInfo<R>::fields).of(rec));
}

template <Record R>
using FieldFn = bool (*)(Reader&, const Plan&, R&);

template <Record R, std::size_t... I>
constexpr std::array<FieldFn<R>, sizeof...(I)> MakeFieldTable(std::index_sequence<I...>) {
  return {&DecodeFieldAt<R, I>...};
}

// Indexed by FieldPlan::local, so the order must match TypeDesc::fields; both follow
// RecordInfo<R>::fields.
template <Record R>
inline constexpr auto kFieldTable = MakeFieldTable<R>(std::make_index_sequence<FieldCount<R>()>{});

// Reads a struct's (field delta, value) pairs up to the closing zero.
template <Record R>
bool DecodeStruct(Reader& r, const Plan& p, R& rec) {
  if (!r.Enter()) return false;
  std::size_t next = 0;  // field number + 1 of the last field read
  for (;;) {
    std::uint64_t delta;
    if (!r.Uint(delta)) return false;
    if (delta == 0) break;
    // Subtracting avoids overflow, as next never exceeds the size. With 3 fields and next at 2, a
    // delta of 2 fails.
    if (delta > p.fields.size() - next) return r.Fail("gob: bad data: field numbers out of bounds");
    next += delta;
    // Deltas 1 and 2 take next to 1, then 3, reading fields[0] and fields[2]; fields[1] was
    // omitted and its member stays untouched.
    const FieldPlan& f = p.fields[next - 1];
    r.field = f.name;
    // A negative local means no member of that name: sub is null then, and the peer's wire id
    // steers the skip.
    const bool ok = f.local < 0 ? r.SkipValue(f.wire) : kFieldTable<R>[f.local](r, *f.sub, rec);
    if (!ok) return false;
  }
  r.Leave();
  return true;
}

}  // namespace base::gob::detail
