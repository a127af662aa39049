// The formatter against outputs taken from the peer's own fmt package for the same operands.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "gofmt/gofmt.hpp"

namespace {

struct Inner {
  std::int64_t A = 0;
  std::string B;
};
// Mixes number, text, nested record, list, map, error, bytes, float and bool, so printing one
// value shows how each looks inside a record.
struct Rec {
  std::uint64_t RunID = 0;
  std::string Name;
  Inner In;
  std::vector<std::string> Tags;
  std::map<std::string, base::GoInt> M;
  base::Error Err;
  base::Bytes Data;
  double F = 0;
  bool Ok = false;
};

}  // namespace

// A value with its own text form (a text-or-number time, say).
struct Stamp {
  std::string text;
};
// Makes the formatter print a Stamp through GoString instead of field by field. The go_type is
// what %T prints, and it also appears in the marker for a verb that does not fit.
template <>
struct base::CustomValue<Stamp> : std::true_type {
  static constexpr std::string_view go_type = "main.Stamp";
  static std::string GoString(const Stamp& s) { return s.text; }
};

template <>
struct base::RecordInfo<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr std::string_view go_type = "main.Inner";
  // The first name of a field is the one %+v prints, as in A:-3; the second does not show up in
  // these outputs. The call to field needs no base:: because the specialization belongs to that
  // namespace.
  static constexpr auto fields = std::tuple{field("A", "a", &Inner::A), field("B", "b", &Inner::B)};
};
template <>
struct base::RecordInfo<Rec> {
  static constexpr std::string_view name = "Rec";
  static constexpr auto fields =
      std::tuple{field("RunID", "runId", &Rec::RunID), field("Name", "name", &Rec::Name), field("In", "in", &Rec::In),
                 field("Tags", "tags", &Rec::Tags),    field("M", "m", &Rec::M),          field("Err", "err", &Rec::Err),
                 field("Data", "data", &Rec::Data),    field("F", "f", &Rec::F),          field("Ok", "ok", &Rec::Ok)};
};

namespace {

using base::Sprintf;
using I64 = std::int64_t;

const Inner kIn{-3, "x y"};
// The map is written b before a while the expected text has a first, so printing must go by key
// order.
const Rec kRec{1, "abc", kIn, {"a", "b"}, {{"b", 2}, {"a", 1}}, base::NewError("boom"), {1, 2}, 1.5, true};
// A null error, used to check that nil prints as <nil> instead of being dereferenced.
const base::Error kNilErr;

struct Case {
  const char* what;
  // A closure, so that Sprintf runs in the test body and a failure there belongs to its case, not
  // to the building of the table.
  std::function<std::string()> run;
  std::string want;
};

// Empty on purpose: each table below feeds its cases to the single test that follows.
class SprintfTable : public ::testing::TestWithParam<Case> {};

TEST_P(SprintfTable, MatchesPeer) { EXPECT_EQ(GetParam().run(), GetParam().want) << GetParam().what; }

// The expected text comes first so that the rest can hold any number of operands, including types
// with commas such as std::map<std::string, Inner>, which the preprocessor splits and __VA_ARGS__
// joins again. The same text becomes the case's description. The lambda captures nothing, so
// operands must be literals, temporaries or the constants above.
#define CASE(want, ...) Case{#__VA_ARGS__, [] { return Sprintf(__VA_ARGS__); }, want}

// A verb given a record is applied to each field, so a misfit is marked at that field and the
// others print normally: %d on {-3 x y} gives {-3 %!d(string=x y)}. Under %q a number is taken as
// a character, and -3 is none, so U+FFFD appears. Under %x the text x y becomes its bytes 78 20
// 79. An optional record prints like a Go pointer, with & in front when set and <nil> when not.
INSTANTIATE_TEST_SUITE_P(
    Records, SprintfTable,
    ::testing::Values(CASE("{1 abc {-3 x y} [a b] map[a:1 b:2] boom [1 2] 1.5 true}", "%v", kRec),
                      CASE("{RunID:1 Name:abc In:{A:-3 B:x y} Tags:[a b] M:map[a:1 b:2] Err:boom Data:[1 2] F:1.5 Ok:true}",
                           "%+v", kRec),
                      CASE("{-3 %!d(string=x y)}", "%d", kIn), CASE("{%!s(int64=-3) x y}", "%s", kIn),
                      CASE("{'\xEF\xBF\xBD' \"x y\"}", "%q", kIn), CASE("{-3 782079}", "%x", kIn),
                      CASE("&{-3 x y}", "%v", std::optional<Inner>(kIn)),
                      CASE("&{A:-3 B:x y}", "%+v", std::optional<Inner>(kIn)),
                      CASE("<nil>", "%v", std::optional<Inner>()), CASE("{A:-3 B:x y}", "%+[1]v", kIn),
                      CASE("[{1 a} {2 b}]", "%v", std::vector<Inner>{{1, "a"}, {2, "b"}}),
                      CASE("map[k:{A:1 B:a}]", "%+v", std::map<std::string, Inner>{{"k", {1, "a"}}}),
                      CASE("main.Inner *main.Inner []main.Inner", "%T %T %T", kIn, std::optional<Inner>(),
                           std::vector<Inner>{}),
                      // A list whose nil and empty forms differ only in JSON prints as the list.
                      CASE("[a b] [] [] []string", "%v %v %+v %T",
                           std::optional<std::vector<std::string>>(std::vector<std::string>{"a", "b"}),
                           std::optional<std::vector<std::string>>(), std::optional<std::vector<std::string>>(
                                                                          std::vector<std::string>{}),
                           std::optional<std::vector<std::string>>())));

// A null error has no type to report, so %T gives <nil> and a misfit verb gives %!d(<nil>) without
// a type name. A set error is formatted through its text, which is why %q quotes and escapes it.
// Values in an Any print like Go's own: the double 5.0 as 5, an object as a map and an empty value
// as <nil>, also when nested.
INSTANTIATE_TEST_SUITE_P(
    ErrorsAndNil, SprintfTable,
    ::testing::Values(CASE("<nil>", "%v", kNilErr), CASE("%!d(<nil>)", "%d", kNilErr), CASE("<nil>", "%T", kNilErr),
                      CASE("e1|e2|\"e\\\"3\"", "%v|%s|%q", base::NewError("e1"), base::NewError("e2"),
                           base::NewError("e\"3")),
                      CASE("*errors.errorString", "%T", base::NewError("x")),
                      CASE("[a 5 <nil> map[k:1 n:<nil>] [true]]", "%v",
                           base::Any(base::Any::Array{std::string("a"), 5.0, base::Any(),
                                                      base::Any::Object{{"k", 1.0}, {"n", base::Any()}},
                                                      base::Any::Array{true}})),
                      CASE("<nil> %!d(<nil>)", "%v %d", base::Any(), base::Any())));

// Mistakes in a format never fail the call; they are written into the result. Operands left over
// are listed under EXTRA, but not once a format has used an index: %[3]d with one operand reports
// just the bad index. After %[1]d the next plain verb goes on to operand 2, which here is missing.
// A width that is not an integer is reported as BADWIDTH and the value still prints. Inside a
// misfit marker the width still applies, giving %!s(int64=    5).
INSTANTIATE_TEST_SUITE_P(
    WrongAndMissing, SprintfTable,
    ::testing::Values(CASE("%!d(string=x)", "%d", "x"), CASE("%!s(int64=5)", "%s", I64{5}),
                      CASE("1 %!v(MISSING)", "%v %v", I64{1}), CASE("1%!(EXTRA string=a, <nil>)", "%v", I64{1}, "a", kNilErr),
                      CASE("1%!(EXTRA int=5)", "%v", I64{1}, base::GoInt{5}), CASE("7 a", "%[2]d %[1]s", "a", I64{7}),
                      CASE("%!d(BADINDEX)", "%[3]d", I64{7}), CASE("%!d(BADINDEX)", "%[x]d", I64{3}),
                      CASE("3 %!d(MISSING)", "%[1]d %d", I64{3}), CASE("%!d(bool=true)", "%d", true),
                      CASE("%!!(MISSING)", "%!"), CASE("%!(NOVERB)", "%"), CASE("100%", "100%%"),
                      CASE("%!z(int64=3)", "%z", I64{3}), CASE("%!(BADWIDTH)3", "%*d", "x", I64{3}),
                      CASE("%!s(int64=    5)", "%5s", I64{5})));

// Zero padding goes between sign and digits, and the sign counts towards the width: -42 with %05d
// is -0042. Floats under %v use the shortest digits that identify the value in its own type, so
// 0.1f prints as 0.1, and they turn to exponents at 1e+06 and 1e-05 while 123456 and 0.0001 stay
// plain. With %.2f, 2.675 gives 2.67 because the nearest double lies just below it. With %6.2v the
// text is cut to two characters before being padded to six.
INSTANTIATE_TEST_SUITE_P(
    NumbersAndText, SprintfTable,
    ::testing::Values(
        CASE("   42|42   |-0042|ff|FF|0xff|10|101", "%5d|%-5d|%05d|%x|%X|%#x|%o|%b", I64{42}, I64{42}, I64{-42},
             I64{255}, I64{255}, I64{255}, I64{8}, I64{5}),
        CASE("   ab|ab   |ab|000ab", "%5s|%-5s|%.2s|%05s", "ab", "ab", "abc", "ab"),
        CASE("\"a\\nb\\t\\\"c\\\\ \\x01 \\x7f é \\u00ad \\u2028 \\xff 😀\"", "%q",
             "a\nb\t\"c\\ \x01 \x7f é \u00ad \u2028 \xff 😀"),
        CASE("\"\\u00e9\\U0001f600\"", "%+q", "é😀"), CASE("`a\"b`", "%#q", "a\"b"),
        CASE("6869|68 69|6869", "%x|% x|%X", "hi", "hi", base::Bytes{'h', 'i'}),
        CASE("[1 2 3]|abc|\"a\\n\"|[9]", "%v|%s|%q|%d", base::Bytes{1, 2, 3}, base::Bytes{'a', 'b', 'c'},
             base::Bytes{'a', '\n'}, base::Bytes{9}),
        CASE("map[a:2 z:1]", "%v", std::map<std::string, base::GoInt>{{"z", 1}, {"a", 2}}),
        CASE("[]", "%v", std::vector<std::string>{}),
        CASE("5 1.5 1e+21 1e+06 123456 1e-05 0.0001 -0", "%v %v %v %v %v %v %v %v", 5.0, 1.5, 1e21, 1e6, 123456.0,
             1e-5, 0.0001, -0.0),
        CASE("+Inf -Inf NaN", "%v %v %v", HUGE_VAL, -HUGE_VAL, std::nan("")),
        CASE("3.141590 2.67 1.234568e+05 1.235e-04 1e-07 1.23e+03 1E+30 1.000000E+00", "%f %.2f %e %.3e %g %.3g %G %E",
             3.14159, 2.675, 123456.789, 0.000123456, 1e-7, 1234.5678, 1e30, 1.0),
        CASE("   3.142|2.50    |-003.142|+2.0| 2.0", "%8.3f|%-8.2f|%08.3f|%+.1f|% .1f", 3.14159, 2.5, -3.14159, 2.0,
             2.0),
        CASE("true false", "%t %v", true, false), CASE("   3", "%*d", I64{4}, I64{3}),
        CASE("3   |", "%-*d|", I64{4}, I64{3}), CASE("3.14", "%.*f", I64{2}, 3.14159),
        CASE("A|'☺'|U+263A|U+263A '☺'", "%c|%q|%U|%#U", I64{65}, I64{0x263a}, I64{0x263a}, I64{0x263a}),
        CASE("int64 string []string map[string]int float64", "%T %T %T %T %T", I64{1}, "s", std::vector<std::string>{},
             std::map<std::string, base::GoInt>{}, 1.0),
        CASE("200", "%v", std::uint8_t{200}),
        CASE("-9223372036854775808 18446744073709551615", "%d %d", std::numeric_limits<I64>::min(),
             std::numeric_limits<std::uint64_t>::max()),
        CASE("0.1", "%v", 0.1f), CASE("    ab", "%6.2v", "abcdef"), CASE("[a b]", "%s", std::vector<std::string>{"a", "b"}),
        CASE("[\"a\" \"b\"]", "%q", std::vector<std::string>{"a", "b"}),
        CASE("text view", "%s %s", std::string("text"), std::string_view("view"))));

// Exact ties round to even, so 2.5 gives 2 and 3.5 gives 4, while 0.05 gives 0.1 because its
// double is slightly above the tie. A minus flag cancels zero padding. Precision 0 prints nothing
// for the integer 0, leaving just the padding. For text, precision counts characters under %s but
// bytes under %x, and %q cuts before it quotes. In %-[2]*[1]d the width 4 comes from operand 2 and
// the value 5 from operand 1.
INSTANTIATE_TEST_SUITE_P(
    FlagsWidthsAndIndexes, SprintfTable,
    ::testing::Values(
        CASE("-ff|+5| 5|-FF", "%x|%+d|% d|%X", I64{-255}, I64{5}, I64{5}, I64{-255}),
        CASE("2|0.1|4|1.000", "%.0f|%.1f|%.0f|%.3f", 2.5, 0.05, 3.5, 1.0005),
        CASE("0.000000e+00|100000|0.0001|100|1e+02|0.3333333333333333", "%e|%g|%g|%.3g|%.2g|%g", 0.0, 100000.0, 1e-4,
             100.0, 100.0, 1.0 / 3),
        CASE("1e+10|0.33333334|1e+100", "%v|%v|%v", 1e10f, 1.0f / 3, 1e100),
        CASE("1.234e+03|1.2e-05   |2.5", "%8.3e|%-10.2g|%+v", 1234.5, 0.000012345, 2.5),
        CASE("1.00000|2.00|1", "%#g|%#.3g|%#v", 1.0, 2.0, 1.0),
        CASE("        ab|true  |", "%10v|%-6v|", "ab", true),
        CASE("-01.5|+0003|3    |", "%05.1f|%+05d|%-05d|", -1.5, I64{3}, I64{3}),
        CASE("dead|6869|01 02", "%x|%X|% X", base::Bytes{0xde, 0xad}, "hi", base::Bytes{1, 2}),
        CASE("\"a\"|       \"a\"|\"b\"     |", "%.1q|%10q|%-8q|", "abc", "a", "b"),
        CASE("\xEF\xBF\xBD|\xEF\xBF\xBD", "%c|%c", I64{0x110000}, I64{-1}),
        CASE("0003.142|  -3.142", "%08.3f|%8.3f", 3.14159, -3.14159),
        CASE("  x|'y' |U+1F600", "%3c|%-4q|%U", I64{'x'}, I64{'y'}, I64{0x1F600}),
        CASE("007|    -007||     |", "%.3d|%8.3d|%.0d|%5.0d|", I64{7}, I64{-7}, I64{0}, I64{0}),
        CASE("010|0o10|0b101", "%#o|%O|%#b", I64{8}, I64{8}, I64{5}), CASE("%!s(float64=1.5)", "%s", 1.5),
        CASE("日本|6162636465", "%.2s|%.5x", "日本語", "abcdef"), CASE("%!t(string=x)", "%t", "x"),
        CASE("5   |", "%-[2]*[1]d|", I64{5}, I64{4}), CASE("   5|", "%[2]*[1]d|", I64{5}, I64{4}),
        CASE("%!d(MISSING)", "%[1]*d", I64{3}), CASE("4", "%.[2]d", I64{3}, I64{4}),
        CASE("%!d(BADINDEX)|%!d(BADINDEX)|%!(NOVERB)", "%[0]d|%[-1]d|%[1", I64{1}),
        CASE("1 1 2", "%v %[1]v %v", I64{1}, I64{2})));

// %q quotes the text form as it would a string, while %d does not fit it and yields a marker with
// the type name and the same text.
TEST(Sprintf, CustomValuesUseTheirTextForm) {
  EXPECT_EQ(Sprintf("%v|%q|%T|%d", Stamp{"2024-01-02"}, Stamp{"x"}, Stamp{}, Stamp{"y"}),
            "2024-01-02|\"x\"|main.Stamp|%!d(main.Stamp=y)");
}

// A space goes between two neighbours when neither is a string. That separates 5 from 6 and the
// error from 7; the error counts as a non-string although it prints as text, and b beside it is
// what keeps those two together.
TEST(Sprint, SpacesOnlyBetweenNonTextOperands) {
  EXPECT_EQ(base::Sprint("a", I64{5}, I64{6}, "b", base::NewError("e"), I64{7}), "a5 6be 7");
  EXPECT_EQ(base::Sprint(), "");
}

// Here a space separates neighbours of any kind, strings included, and the brackets remain when
// there are no operands.
TEST(SprintList, OperandListForm) {
  EXPECT_EQ(base::SprintList("Starting", I64{5}, kIn, kNilErr, base::NewError("x")), "[Starting 5 {-3 x y} <nil> x]");
  EXPECT_EQ(base::SprintList("x"), "[x]");
  EXPECT_EQ(base::SprintList(), "[]");
}

TEST(Quote, EscapesAsThePeer) {
  EXPECT_EQ(base::Quote("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(base::Quote(""), "\"\"");
  EXPECT_EQ(base::Quote("\xe2\x82"), "\"\\xe2\\x82\"");  // truncated sequence: byte escapes
  EXPECT_EQ(base::Quote("\u00a0\uFEFF"), "\"\\u00a0\\ufeff\"");
}

}  // namespace
