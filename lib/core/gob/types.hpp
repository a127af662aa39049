// The gob shape of each C++ value type, built once per type from the record field tables: what
// kind of gob value it is, its element type, its fields. Type definitions are written from it and
// the decoder matches a peer's definitions against it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/record.hpp"

namespace base::gob::detail {

// Predefined type ids of the gob wire.
enum : std::int64_t {
  kIdBool = 1,
  kIdInt = 2,
  kIdUint = 3,
  kIdFloat = 4,
  kIdBytes = 5,
  kIdString = 6,
  kIdComplex = 7,
  kIdInterface = 8,
  kFirstUserId = 64,  // the lowest id a peer may define
  kFirstOwnId = 65,   // the first id this encoder hands out on a stream
};

enum class Kind : std::uint8_t { kBool, kInt, kUint, kFloat, kString, kBytes, kAny, kError, kSlice, kMap, kStruct };

struct TypeDesc;
using DescFn = const TypeDesc& (*)();

struct FieldDesc {
  std::string_view name;
  DescFn type;
  bool optional_map;  // std::optional<std::map<...>>: engaged means a non-nil map, sent even when empty
};

struct TypeDesc {
  Kind kind;
  std::int64_t builtin_id;       // predefined id for basic kinds, 0 for slices, maps and records
  std::string go_type;           // the peer's type string ("[]string", "map[string]interface {}", "pkg.Rec")
  std::string_view name;         // a record's own name (its definition's Name), "" for unnamed types
  DescFn elem = nullptr;         // slice and map element
  std::vector<FieldDesc> fields; // records, in table order (field number = position)
};

template <class T>
const TypeDesc& DescOf();

template <class T>
struct StripOptional {
  using type = T;
};
template <class T>
struct StripOptional<std::optional<T>> {
  using type = typename StripOptional<T>::type;
};
// A pointer is transparent on the gob wire: optional<T> travels as T.
template <class T>
using Base = typename StripOptional<T>::type;

template <class T>
TypeDesc MakeDesc() {
  using std::is_same_v;
  static_assert(!CustomValue<T>::value, "values with their own codecs have no gob form");
  TypeDesc d{};
  d.go_type = GoTypeName<T>();
  auto basic = [&](Kind k, std::int64_t id) {
    d.kind = k;
    d.builtin_id = id;
  };
  if constexpr (is_same_v<T, bool>) basic(Kind::kBool, kIdBool);
  else if constexpr (Integer<T> && std::is_signed_v<T>) basic(Kind::kInt, kIdInt);
  else if constexpr (Integer<T>) basic(Kind::kUint, kIdUint);
  else if constexpr (is_same_v<T, double>) basic(Kind::kFloat, kIdFloat);
  else if constexpr (is_same_v<T, std::string>) basic(Kind::kString, kIdString);
  else if constexpr (is_same_v<T, Bytes>) basic(Kind::kBytes, kIdBytes);
  else if constexpr (is_same_v<T, Any>) basic(Kind::kAny, kIdInterface);
  else if constexpr (is_same_v<T, Error>) basic(Kind::kError, kIdInterface);
  else if constexpr (IsVector<T>::value) {
    d.kind = Kind::kSlice;
    d.elem = &DescOf<Base<typename IsVector<T>::elem>>;
  } else if constexpr (IsStringMap<T>::value) {
    d.kind = Kind::kMap;
    d.elem = &DescOf<Base<typename IsStringMap<T>::elem>>;
  } else if constexpr (Record<T>) {
    d.kind = Kind::kStruct;
    d.name = RecordInfo<T>::name;
    ForEachField<T>([&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::member_type;
      d.fields.push_back({f.name, &DescOf<Base<M>>, IsOptional<M>::value && IsStringMap<Base<M>>::value});
    });
  } else static_assert(sizeof(T) == 0, "type outside the gob value model");
  return d;
}

// One description per type, built on first use; children are reached through function pointers,
// so recursive records need no special care.
template <class T>
const TypeDesc& DescOf() {
  static const TypeDesc desc = MakeDesc<T>();
  return desc;
}

}  // namespace base::gob::detail
