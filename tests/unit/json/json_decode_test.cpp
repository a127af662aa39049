// What decoding stores: key matching, null, repeated keys, merging, partial filling on type
// errors, strings, Bytes, dynamic values and non-record targets.
#include <gtest/gtest.h>

#include <string>

#include "json_test_records.hpp"

namespace jsontest {
// Decodes small JSON texts and checks the state of the target afterwards, including after an
// error. Most cases go through the Decode helper, which fills a fresh Kinds record and returns it
// even when decoding fails, so partial results can be inspected. Tests about null, merging or
// values left alone fill the target first, because a fresh one could not show the difference.
// TwoNames serves the key matching tests: its two keys differ only in letter case.
struct TwoNames {
  std::string Lower, Upper;
};
}  // namespace jsontest

template <>
struct base::RecordInfo<jsontest::TwoNames> {
  static constexpr std::string_view name = "TwoNames";
  // The order of this tuple matters: Lower comes first, so it receives a key that matches both
  // names only after folding.
  static constexpr auto fields = std::tuple{field("Lower", "name", &jsontest::TwoNames::Lower),
                                            field("Upper", "NAME", &jsontest::TwoNames::Upper)};
};

namespace jsontest {
namespace {

Kinds Decode(const std::string& body, base::Error* err = nullptr) {
  Kinds k;
  base::Error e = base::JsonDecode(body, k);
  // A caller that passes no err loses the error and sees a failure only through the fields.
  if (err) *err = e;
  return k;
}

TEST(JsonDecodeKeys, ExactMatchThenLetterCase) {
  struct Case {
    std::string body;
    std::string want_str;
    std::string want_kind;
  };
  const Case cases[] = {
      {R"({"str":"a"})", "a", ""},
      {R"({"STR":"a"})", "a", ""},
      {R"({"sTr":"a"})", "a", ""},
      {R"({"str ":"a"})", "", ""},   // not equal apart from case: ignored
      {R"({"st":"a"})", "", ""},
      {"{\"\xc5\xbftr\":\"a\"}", "a", ""},  // long s folds to s
      {R"({"r":{"KIND":"k"}})", "", "k"},
      {"{\"r\":{\"\xe2\x84\xaaind\":\"k\"}}", "", "k"},  // Kelvin sign folds to k
      {"{\"r\":{\"\xc3\xa9ind\":\"k\"}}", "", ""},
      // Exact match wins over an earlier case-insensitive one, whatever the order of the keys.
      {R"({"STR":"fold","str":"exact"})", "exact", ""},
      {R"({"str":"exact","STR":"fold"})", "fold", ""},
  };
  for (const auto& c : cases) {
    base::Error err;
    Kinds k = Decode(c.body, &err);
    EXPECT_FALSE(err) << c.body;
    EXPECT_EQ(k.Str, c.want_str) << c.body;
    EXPECT_EQ(k.R.Kind, c.want_kind) << c.body;
  }
}

TEST(JsonDecodeKeys, FirstFieldThatFoldsWins) {
  struct Case {
    std::string body;
    std::string want_lower, want_upper;
  };
  // "Name" equals neither key exactly and folds to both, so it goes to Lower, the first in the
  // tuple. "NAME" is an exact match for the second field and skips the first.
  const Case cases[] = {
      {R"({"Name":"x"})", "x", ""},
      {R"({"NAME":"x"})", "", "x"},
      {R"({"name":"x"})", "x", ""},
  };
  for (const auto& c : cases) {
    TwoNames t;
    ASSERT_FALSE(base::JsonDecode(c.body, t));
    EXPECT_EQ(t.Lower, c.want_lower) << c.body;
    EXPECT_EQ(t.Upper, c.want_upper) << c.body;
  }
}

// The escapes spell "str" and "B"; the second must then still be folded to reach the key "b".
TEST(JsonDecodeKeys, EscapedKeysAreUnquotedBeforeMatching) {
  Kinds k = Decode(R"({"\u0073tr":"a","\u0042":true})");
  EXPECT_EQ(k.Str, "a");
  EXPECT_TRUE(k.B);
}

// Each field starts with a value that differs from its default, so both outcomes of null, kept and
// emptied, are visible.
TEST(JsonDecodeNull, LeavesScalarsAndRecordsEmptiesTheRest) {
  Kinds k;
  k.B = true;
  k.I8 = 5;
  k.Str = "keep";
  k.R.A = 7;
  k.V = {"x"};
  k.M = {{"a", 1}};
  k.By = {1};
  k.P = 3;
  // A present but empty list, so the check below tells a reset optional from one that merely holds
  // no elements.
  k.PV = std::vector<std::string>{};
  k.E = base::NewError("e");
  k.A = 1.0;
  ASSERT_FALSE(base::JsonDecode(
      R"({"b":null,"i8":null,"str":null,"r":null,"v":null,"m":null,"by":null,"p":null,"pv":null,"e":null,"any":null})", k));
  EXPECT_TRUE(k.B);
  EXPECT_EQ(k.I8, 5);
  EXPECT_EQ(k.Str, "keep");
  EXPECT_EQ(k.R.A, 7);
  EXPECT_TRUE(k.V.empty());
  EXPECT_TRUE(k.M.empty());
  EXPECT_TRUE(k.By.empty());
  EXPECT_FALSE(k.P);
  EXPECT_FALSE(k.PV);
  EXPECT_FALSE(k.E);
  EXPECT_EQ(k.A, Any());
}

TEST(JsonDecodeNull, TopLevelNullLeavesTheRecord) {
  Kinds k;
  k.I = 9;
  EXPECT_FALSE(base::JsonDecode(" null ", k));
  EXPECT_EQ(k.I, 9);
}

TEST(JsonDecodeRepeatedKeys, AppliedInOrder) {
  // The second "pr" object is read into the record that the first one allocated, which is why A is
  // still 1 after only s is given.
  Kinds k = Decode(R"({"str":"a","str":"b","r":{"a":1,"s":"x"},"r":{"s":"y"},"pr":{"a":1},"pr":{"s":"z"},)"
                   R"("m":{"a":1},"m":{"b":2},"mr":{"k":{"a":1}},"mr":{"k":{"s":"q"}},)"
                   R"("vr":[{"a":1,"s":"keep"},{"a":2}],"vr":[{"a":3}]})");
  EXPECT_EQ(k.Str, "b");
  EXPECT_EQ(k.R.A, 1);  // the second object merges into the record
  EXPECT_EQ(k.R.S, "y");
  ASSERT_TRUE(k.PR);
  EXPECT_EQ(k.PR->A, 1);
  EXPECT_EQ(k.PR->S, "z");
  EXPECT_EQ(k.M, (std::map<std::string, GoInt>{{"a", 1}, {"b", 2}}));  // maps gain entries
  EXPECT_EQ(k.MR.at("k").A, 0);  // an entry is replaced, not merged
  EXPECT_EQ(k.MR.at("k").S, "q");
  ASSERT_EQ(k.VR.size(), 1u);  // elements are decoded in place, the rest dropped
  EXPECT_EQ(k.VR[0].A, 3);
  EXPECT_EQ(k.VR[0].S, "keep");
}

TEST(JsonDecodeTypeErrors, OtherFieldsAreStillFilled) {
  base::Error err;
  // Three values are wrong here: b, i8 and the nested a. Each is followed by a good value, which
  // shows that reading goes on inside the nested record as well as after it.
  Kinds k = Decode(R"({"b":"x","str":"ok","i8":300,"r":{"a":"bad","s":"in"},"i":5})", &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(k.Str, "ok");
  // 300 is above the int8 limit of 127; the field keeps its 0 and is not given a truncated value.
  EXPECT_EQ(k.I8, 0);
  EXPECT_EQ(k.R.S, "in");
  EXPECT_EQ(k.I, 5);
}

TEST(JsonDecodeTypeErrors, PointerIsAllocatedEvenWhenTheValueIsWrong) {
  Kinds k = Decode(R"({"p":"x","pv":"x"})");
  // Compares with a present 0, so an absent optional would fail here.
  EXPECT_EQ(k.P, GoInt{0});
  EXPECT_FALSE(k.PV);  // a list allocated so stays nil for the peer, which writes null
}

TEST(JsonDecodeUnknownKeys, SkippedWhateverTheyHold) {
  base::Error err;
  // The skipped values hold a brace, escaped quotes and backslashes inside strings. Taking any of
  // them for structure would end the skip at the wrong place, and i, which follows, would not be
  // read.
  Kinds k = Decode(R"({"zz":{"a":[1,{"b":"}"}],"c":"x\"y","d":"\\","e":"\\\"]"},"i":1,"yy":[[[]]],"xx":-1.5e3})", &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(k.I, 1);
}

TEST(JsonDecodeStrings, EscapesAndInvalidUtf8) {
  struct Case {
    std::string json;  // the string literal
    std::string want;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("x\\")", "x\\"},      // a backslash just before the closing quote
      {R"("\\\"\\")", "\\\"\\"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},               // lone high surrogate
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},  // the second escape is kept
      {"\"\xff\xfe\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // UTF-8 encoded surrogate
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut short
      {"\"\xef\xbf\xbd\"", "\xef\xbf\xbd"},
      {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    // Starts non-empty so that a decoder that appended to the target, or left it alone, would
    // fail.
    std::string s = "old";
    EXPECT_FALSE(base::JsonDecode(c.json, s)) << c.json;
    EXPECT_EQ(s, c.want) << c.json;
  }
}

TEST(JsonDecodeBytes, Base64OrArrayOfNumbers) {
  Kinds k = Decode(R"({"by":"aGVsbG8="})");
  EXPECT_EQ(k.By, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  k = Decode(R"({"by":[1,2,255]})");
  EXPECT_EQ(k.By, (Bytes{1, 2, 255}));
  k.By = {9};
  EXPECT_TRUE(base::JsonDecode(R"({"by":"!!"})", k));
  EXPECT_EQ(k.By, Bytes{9});  // left as it was on a base64 error
}

TEST(JsonDecodeAny, DynamicValues) {
  // The key "a" appears twice in the dynamic object. The later array replaces the earlier one
  // without merging, so only 2.5 is left.
  Kinds k = Decode(R"({"any":{"z":1,"a":[true,null,"s",{}],"m":{},"a":[2.5]}})");
  Any::Object want{{"z", 1.0}, {"a", Any::Array{2.5}}, {"m", Any::Object{}}};
  EXPECT_EQ(k.A, Any(want));
  // A number out of range is null inside a container, and leaves a field as it was.
  base::Error err;
  k.A = std::string("old");
  // 1e999 is beyond the largest double, about 1.8e308, so it cannot be stored as a number.
  ASSERT_TRUE(base::JsonDecode(R"({"any":1e999})", k));
  EXPECT_EQ(k.A, Any(std::string("old")));
  ASSERT_TRUE(base::JsonDecode(R"({"any":[1e999,2]})", k));
  EXPECT_EQ(k.A, Any(Any::Array{nullptr, 2.0}));
}

TEST(JsonDecodeAny, DeepNestingDoesNotExhaustTheStack) {
  // The depth test in the errors tests accepts 10000 levels and rejects 10001, so this is the
  // deepest input that decodes.
  const int depth = 10000;
  Any a;
  ASSERT_FALSE(base::JsonDecode(std::string(depth, '[') + std::string(depth, ']'), a));
  int levels = 0;
  const Any* p = &a;
  // Walks down with a loop, since recursion in the test itself would use stack for each level.
  // Each array holds one child except the innermost, which is empty but is counted before the
  // break.
  while (const auto* arr = std::get_if<Any::Array>(&p->v)) {
    ++levels;
    if (arr->empty()) break;
    p = &arr->front();
  }
  EXPECT_EQ(levels, depth);
}

TEST(JsonDecodeTargets, NonRecordTopLevel) {
  // The list starts with one element: the first object is merged into it and keeps "keep", while
  // the second object gets a new element.
  std::vector<Inner> v{{5, "keep", ""}};
  ASSERT_FALSE(base::JsonDecode(R"([{"a":1},{"s":"two"}])", v));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].A, 1);
  EXPECT_EQ(v[0].S, "keep");
  EXPECT_EQ(v[1].S, "two");

  std::map<std::string, Inner> m;
  // The text after the closing brace is not JSON, yet decoding succeeds because it stops after the
  // first value.
  ASSERT_FALSE(base::JsonDecode(R"({"x":{"a":2}} trailing)", m));
  EXPECT_EQ(m.at("x").A, 2);

  double d = 0;
  ASSERT_FALSE(base::JsonDecode("-12.5e-1", d));
  EXPECT_EQ(d, -1.25);

  // Starts absent; decoding an object has to create the record before filling it.
  std::optional<Inner> o;
  ASSERT_FALSE(base::JsonDecode(R"({"Kind":"k"})", o));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Kind, "k");
}

}  // namespace
}  // namespace jsontest
