// The custom value hook: a value that is a number or a text, read from the raw JSON value and
// written by its own writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_test_records.hpp"

namespace jsontest {

// A value type that holds an unsigned number or a text is hooked into JSON through
// base::CustomValue, and a record uses it as a plain field, as an omitted-when-empty field and as
// list elements. Decoding hands JsonRead the raw value, and encoding calls JsonWrite. JsonRead
// also counts its calls and keeps the last raw text in two globals, which outlive a single test,
// so a test that checks the count sets it to zero first.
struct Stamp {
  std::optional<std::uint64_t> epoch;
  std::optional<std::string> str;
  bool operator==(const Stamp&) const = default;
};

struct Report {
  std::string Name;
  Stamp Since;
  Stamp Maybe;  // omitted when empty
  std::vector<Stamp> History;
  GoInt N = 0;
};

int g_reads = 0;
std::string g_last_raw;

}  // namespace jsontest

template <>
struct base::CustomValue<jsontest::Stamp> : std::true_type {
  static constexpr std::string_view go_type = "main.Stamp";
  static void JsonWrite(std::string& out, const jsontest::Stamp& s) {
    // The number is tested first, so a Stamp with both members set is written as the number.
    // JsonRead can leave both set, because it fills one member without clearing the other.
    if (s.epoch) base::JsonAppend(out, *s.epoch);
    else if (s.str) base::JsonAppendString(out, *s.str);
    else out.append("null");
  }
  static base::Error JsonRead(const base::JsonRaw& raw, jsontest::Stamp& s) {
    // Counting comes before the switch, so null and rejected values are counted too.
    ++jsontest::g_reads;
    jsontest::g_last_raw = std::string(raw.text());
    switch (raw.kind()) {
      case base::JsonKind::kNull:
        return nullptr;
      case base::JsonKind::kString:
        s.str = raw.String();
        return nullptr;
      case base::JsonKind::kNumber: {
        double d;
        if (!raw.Float64(d)) return base::NewError("out of range");
        s.epoch = static_cast<std::uint64_t>(d);
        return nullptr;
      }
      default:
        return base::NewError("Unknown Type");
    }
  }
  // Decides whether Maybe is left out; Since lacks kOmitEmpty, so an empty one is written as null.
  static bool JsonEmpty(const jsontest::Stamp& s) { return !s.epoch && !s.str; }
};

template <>
struct base::RecordInfo<jsontest::Report> {
  using R = jsontest::Report;
  static constexpr std::string_view name = "Report";
  static constexpr auto fields = std::tuple{
      field("Name", "name", &R::Name),          field("Since", "since", &R::Since),
      field("Maybe", "maybe", &R::Maybe, kOmitEmpty), field("History", "history", &R::History),
      field("N", "n", &R::N),
  };
};

namespace jsontest {
namespace {

TEST(JsonCustomValue, ReadsNumberOrTextAndWritesItBack) {
  Report r;
  ASSERT_FALSE(base::JsonDecode(R"({"name":"x","since":  12.9 ,"history":["a\u0042",7,null]})", r));
  // The null that ends history is the last value handed to the hook.
  EXPECT_EQ(g_last_raw, "null");
  // The hook casts to an integer, which drops the fraction of 12.9.
  EXPECT_EQ(r.Since.epoch, 12u);
  ASSERT_EQ(r.History.size(), 3u);
  EXPECT_EQ(r.History[0].str, "aB");
  EXPECT_EQ(r.History[1].epoch, 7u);
  EXPECT_EQ(r.History[2], Stamp{});
  EXPECT_EQ(base::JsonEncode(r), R"({"name":"x","since":12,"history":["aB",7,null],"n":0})");
  r.Maybe.str = "<m>";
  EXPECT_EQ(base::JsonEncode(r), R"({"name":"x","since":12,"maybe":"\u003cm\u003e","history":["aB",7,null],"n":0})");
}

TEST(JsonCustomValue, HookSeesTheExactTextAndIsCalledForNull) {
  Report r;
  r.Since.str = "kept";
  g_reads = 0;
  ASSERT_FALSE(base::JsonDecode(R"({"since":null,"maybe":-1.50e+0})", r));
  EXPECT_EQ(g_reads, 2);
  EXPECT_EQ(g_last_raw, "-1.50e+0");
  EXPECT_EQ(r.Since.str, "kept");  // the hook chose to leave it
}

TEST(JsonCustomValue, HookErrorEndsDecodingAtOnceAndWins) {
  Report r;
  // The wrong kind for n comes first, yet the hook's error for since is the one returned.
  base::Error err = base::JsonDecode(R"({"n":"wrong kind","since":true,"name":"after"})", r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "Unknown Type");
  EXPECT_EQ(r.Name, "");  // nothing after the failing value is read
}

TEST(JsonCustomValue, SyntaxIsCheckedBeforeTheHookRuns) {
  Report r;
  g_reads = 0;
  base::Error err = base::JsonDecode(R"({"since":1,"name":})", r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "invalid character '}' looking for beginning of value");
  // The value of since is well formed and comes first, but the broken value of name stops
  // everything before any hook call.
  EXPECT_EQ(g_reads, 0);
}

}  // namespace
}  // namespace jsontest
