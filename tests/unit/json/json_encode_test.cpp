// Writing: escaping, number forms, omitted and absent values, indentation, and the round trip
// of a record holding every value kind. Expected texts are the peer encoder's output.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json_test_records.hpp"

namespace jsontest {

// Encodes values and compares the whole output text, so field order, spacing and escapes all
// count. Omit puts kOmitEmpty on every field but the last, to show which values count as empty,
// while Small has no such option and shows how absent and empty values are written. FilledSmall
// supplies the same record to the compact and the indented test, so a change to it must be carried
// into both expected texts. The final test encodes a Kinds record, decodes the text and compares
// the two.
struct Omit {
  bool B = false;
  GoInt I = 0;
  double F = 0;
  std::string S;
  std::vector<std::string> V;
  std::map<std::string, GoInt> M;
  std::optional<GoInt> P;
  Inner R;
  base::Error E;
  Any A;
  Bytes By;
  // Has no kOmitEmpty, so a zero is still written and the output of an empty Omit has a plain
  // field to compare with R.
  GoInt Z = 0;
};

struct Small {
  std::string Name;
  std::vector<Inner> List;
  // An optional list can be absent, written as null, or present and empty, written as []. The
  // plain vector in List has no such distinction, and an empty one is written as null.
  std::optional<std::vector<std::string>> Empty;
  std::map<std::string, GoInt> M;
  Inner In;
  base::Error E;
  Any A;
};

}  // namespace jsontest

template <>
struct base::RecordInfo<jsontest::Omit> {
  using O = jsontest::Omit;
  static constexpr std::string_view name = "Omit";
  static constexpr auto fields = std::tuple{
      field("B", "b", &O::B, kOmitEmpty), field("I", "i", &O::I, kOmitEmpty), field("F", "f", &O::F, kOmitEmpty),
      field("S", "s", &O::S, kOmitEmpty), field("V", "v", &O::V, kOmitEmpty), field("M", "m", &O::M, kOmitEmpty),
      field("P", "p", &O::P, kOmitEmpty), field("R", "r", &O::R, kOmitEmpty), field("E", "e", &O::E, kOmitEmpty),
      field("A", "a", &O::A, kOmitEmpty), field("By", "by", &O::By, kOmitEmpty), field("Z", "z", &O::Z),
  };
};

template <>
struct base::RecordInfo<jsontest::Small> {
  using S = jsontest::Small;
  static constexpr std::string_view name = "Small";
  static constexpr auto fields = std::tuple{
      field("Name", "name", &S::Name), field("List", "list", &S::List), field("Empty", "empty", &S::Empty),
      field("M", "m", &S::M),          field("In", "in", &S::In),       field("E", "e", &S::E),
      field("A", "a", &S::A),
  };
};

namespace jsontest {
namespace {

TEST(JsonEncodeStrings, EscapedAsThePeer) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)" "\x7f\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // the neighbour of U+2029 stays
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::JsonEncode(c.in), c.want) << c.in;
}

TEST(JsonEncodeNumbers, FloatsAsThePeer) {
  struct Case {
    double in;
    std::string want;
  };
  // The cases sit on both sides of the two switches in notation. 1e20 is written out in full and
  // 1e21 with an exponent; 1e-6 is written out and 1e-7 is not. The exponent has no padding zero,
  // and a positive one carries a plus sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},  // shortest digits, not the exact value
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {0.000001234, "0.000001234"},
      {-2.5e-10, "-2.5e-10"},
      {0.1, "0.1"},
      {12.9, "12.9"},
      {9007199254740992.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::JsonEncode(c.in), c.want) << c.want;
}

TEST(JsonEncodeNumbers, IntegersAtTheirBounds) {
  // Both 64-bit limits need more digits than a double holds exactly, so a writer that went through
  // double would fail here.
  EXPECT_EQ(base::JsonEncode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(base::JsonEncode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // The 8-bit types are character types in C++; they must come out as digits and not as a single
  // character.
  EXPECT_EQ(base::JsonEncode(std::int8_t{-128}), "-128");
  EXPECT_EQ(base::JsonEncode(std::uint8_t{255}), "255");
}

TEST(JsonEncodeNumbers, NaNAndInfinityCannotBeWritten) {
  auto nan = base::JsonMarshal(std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error()->Error(), "json: unsupported value: NaN");
  // Placed inside an object to show that one value that cannot be written fails the whole text.
  Any inf = Any::Object{{"a", -std::numeric_limits<double>::infinity()}};
  auto res = base::JsonMarshal(inf);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error()->Error(), "json: unsupported value: -Inf");
  // JsonEncode has no error to return; the same failure shows only as an empty string.
  EXPECT_EQ(base::JsonEncode(inf), "");
}

TEST(JsonEncodeOmitEmpty, EmptyValuesAreLeftOutRecordsNever) {
  EXPECT_EQ(base::JsonEncode(Omit{}), R"({"r":{"a":0,"s":"","Kind":""},"z":0})");
  Omit o;
  // An Any that holds an empty string is not an empty Any, so it is written. The same goes for the
  // optional holding 0 and for the containers below, whose single element is itself empty or zero.
  o.A = std::string();
  o.P = 0;
  o.V = {""};
  o.M = {{"", 0}};
  o.By = {0};
  EXPECT_EQ(base::JsonEncode(o), R"({"v":[""],"m":{"":0},"p":0,"r":{"a":0,"s":"","Kind":""},"a":"","by":"AA==","z":0})");
}

Small FilledSmall() {
  Small s;
  s.Name = "a<b>&c";
  s.List = {{1, "x", "k"}, {2, "", ""}};
  s.Empty = std::vector<std::string>{};
  // Inserted out of order on purpose. Keys are written in byte order, where capitals come before
  // small letters, so "B" precedes "a".
  s.M = {{"b", 2}, {"a", 1}, {"B", 3}};
  // The message does not reach the output: an error that is set is written as {}, and one that is
  // not set as null.
  s.E = base::NewError("boom");
  s.A = Any::Object{{"x", Any::Array{}}, {"y", Any::Object{}}};
  return s;
}

TEST(JsonEncodeRecords, CompactFieldOrderSortedMapsErrorsAsEmptyObjects) {
  EXPECT_EQ(base::JsonEncode(FilledSmall()),
            R"({"name":"a\u003cb\u003e\u0026c","list":[{"a":1,"s":"x","Kind":"k"},{"a":2,"s":"","Kind":""}],)"
            R"("empty":[],"m":{"B":3,"a":1,"b":2},"in":{"a":0,"s":"","Kind":""},"e":{},"a":{"x":[],"y":{}}})");
}

TEST(JsonEncodeRecords, AbsentAndEmptyLists) {
  Small s;
  EXPECT_EQ(base::JsonEncode(s), R"({"name":"","list":null,"empty":null,"m":null,"in":{"a":0,"s":"","Kind":""},"e":null,"a":null})");
  s.Empty = std::vector<std::string>{};
  EXPECT_NE(base::JsonEncode(s).find(R"("empty":[])"), std::string::npos);
}

TEST(JsonEncodeIndent, TwoSpacesEmptyContainersOnOneLine) {
  EXPECT_EQ(base::JsonEncodeIndent(FilledSmall()),
            "{\n  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n  \"list\": [\n    {\n      \"a\": 1,\n"
            "      \"s\": \"x\",\n      \"Kind\": \"k\"\n    },\n    {\n      \"a\": 2,\n      \"s\": \"\",\n"
            "      \"Kind\": \"\"\n    }\n  ],\n  \"empty\": [],\n  \"m\": {\n    \"B\": 3,\n    \"a\": 1,\n"
            "    \"b\": 2\n  },\n  \"in\": {\n    \"a\": 0,\n    \"s\": \"\",\n    \"Kind\": \"\"\n  },\n"
            "  \"e\": {},\n  \"a\": {\n    \"x\": [],\n    \"y\": {}\n  }\n}");
  // Brackets, commas and colons inside a string must not trigger line breaks or indentation.
  EXPECT_EQ(base::JsonEncodeIndent(std::string("a: {[,]}")), "\"a: {[,]}\"");
}

TEST(JsonRoundTrip, EveryValueKind) {
  // E is left unset because it could not survive the trip: an error is written as {}, and decoding
  // an object into an error field is a type error.
  Kinds k;
  k.B = true;
  k.I8 = -128;
  k.I16 = 32767;
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so negating that
  // literal would start from a wider type.
  k.I32 = -2147483647 - 1;
  k.I64 = std::numeric_limits<std::int64_t>::min();
  k.U8 = 255;
  k.U16 = 65535;
  k.U32 = 4294967295u;
  k.U64 = std::numeric_limits<std::uint64_t>::max();
  k.I = -1;
  k.U = 1;
  // The sum is 0.30000000000000004 and not 0.3, so it needs 17 significant digits to read back as
  // the same double.
  k.F = 0.1 + 0.2;
  k.Str = "<\xe2\x80\xa8\n\"\\\x01 \xf0\x9f\x98\x80>";
  k.By = {0, 1, 2, 0xfe, 0xff};
  k.V = {"", "x"};
  k.VR = {{1, "a", "b"}, {}};
  k.M = {{"", -1}, {"z", 2}};
  k.MR = {{"k", {3, "s", ""}}};
  // A present 0 must stay apart from an absent value, as must the present empty list in PV.
  k.P = 0;
  k.PR = Inner{4, "", "kind"};
  k.PV = std::vector<std::string>{};
  k.R = {5, "r", "R"};
  k.A = Any::Object{{"n", 1e-7}, {"l", Any::Array{true, nullptr, "s", 1e300}}, {"o", Any::Object{}}};
  k.O = "present";
  const std::string text = base::JsonEncode(k);
  Kinds back;
  ASSERT_FALSE(base::JsonDecode(text, back)) << text;
  EXPECT_TRUE(base::RecordsEqual(k, back)) << text;
  // Encoding the decoded record must also give the same text, byte for byte, as a second check
  // beside RecordsEqual.
  EXPECT_EQ(base::JsonEncode(back), text);
  // The indented form reads back the same.
  Kinds from_indent;
  ASSERT_FALSE(base::JsonDecode(base::JsonEncodeIndent(k), from_indent));
  EXPECT_TRUE(base::RecordsEqual(k, from_indent));
}

}  // namespace
}  // namespace jsontest
