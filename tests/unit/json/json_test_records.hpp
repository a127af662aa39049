// Records used by the JSON tests: one with every value kind, and small nested ones for key paths.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace jsontest {

using base::Any;
using base::Bytes;
using base::GoInt;
using base::GoUint;

// Field keys hold a k and an s so that the long-s and Kelvin-sign folds are reachable.
struct Inner {
  GoInt A = 0;
  std::string S;
  std::string Kind;
};

// V, M and P hold plain values in a list, a map and an optional; VR, MR and PR hold Inner in the
// same three, so each container meets both a simple and a nested element.
struct Kinds {
  bool B = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  GoInt I = 0;
  GoUint U = 0;
  double F = 0;
  std::string Str;
  Bytes By;
  std::vector<std::string> V;
  std::vector<Inner> VR;
  std::map<std::string, GoInt> M;
  std::map<std::string, Inner> MR;
  // An optional keeps "no value" apart from a zero one: P can be empty or hold 0, and PV can be
  // empty or hold a list with no elements.
  std::optional<GoInt> P;
  std::optional<Inner> PR;
  std::optional<std::vector<std::string>> PV;
  Inner R;
  base::Error E;
  Any A;
  std::string O;  // omitted when empty
};

struct GetHealthReq {
  std::uint64_t RunID = 0;
};

}  // namespace jsontest

// The specialisation stands outside jsontest because the template belongs to base, and after the
// structs because pointers to members need the complete type.
template <>
struct base::RecordInfo<jsontest::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr std::string_view go_type = "main.Inner";
  static constexpr auto fields = std::tuple{
      field("A", "a", &jsontest::Inner::A),
      field("S", "s", &jsontest::Inner::S),
      field("Kind", "Kind", &jsontest::Inner::Kind),
  };
};

// The names given here are X and main.X, so text built from this record's name does not say Kinds.
template <>
struct base::RecordInfo<jsontest::Kinds> {
  using K = jsontest::Kinds;
  static constexpr std::string_view name = "X";
  static constexpr std::string_view go_type = "main.X";
  // Each entry ties a name and a key to a member. Nothing checks the list against the struct: a
  // member added to Kinds without an entry still compiles but is missing here. A is the one whose
  // key, any, is not its name in lower case.
  static constexpr auto fields = std::tuple{
      field("B", "b", &K::B),       field("I8", "i8", &K::I8),    field("I16", "i16", &K::I16),
      field("I32", "i32", &K::I32), field("I64", "i64", &K::I64), field("U8", "u8", &K::U8),
      field("U16", "u16", &K::U16), field("U32", "u32", &K::U32), field("U64", "u64", &K::U64),
      field("I", "i", &K::I),       field("U", "u", &K::U),       field("F", "f", &K::F),
      field("Str", "str", &K::Str), field("By", "by", &K::By),    field("V", "v", &K::V),
      field("VR", "vr", &K::VR),    field("M", "m", &K::M),       field("MR", "mr", &K::MR),
      field("P", "p", &K::P),       field("PR", "pr", &K::PR),    field("PV", "pv", &K::PV),
      field("R", "r", &K::R),       field("E", "e", &K::E),       field("A", "any", &K::A),
      field("O", "o", &K::O, base::kOmitEmpty),
  };
};

template <>
struct base::RecordInfo<jsontest::GetHealthReq> {
  static constexpr std::string_view name = "GetHealthReq";
  static constexpr std::string_view go_type = "main.GetHealthReq";
  static constexpr auto fields = std::tuple{field("RunID", "runId", &jsontest::GetHealthReq::RunID)};
};
