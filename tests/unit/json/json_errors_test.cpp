// Error texts of decoding, case by case; every expected text is what the peer's decoder reports
// for the same input and target.
#include <gtest/gtest.h>

#include <string>

#include "json_test_records.hpp"

namespace jsontest {
namespace {

// Feeds JSON bodies to the decoder and compares the exact error text, where an empty text stands
// for success. Most cases are rows in tables: DecodeError decodes each body into a fresh Kinds
// record, and the SyntaxErrors and TypeErrors suites compare its result with the expected text.
// The two suites make the same check and differ only in their tables, one for malformed text and
// one for well-formed values that do not fit their target. Num and Fails build the rows for number
// limits. The plain tests at the end decode into other targets.
struct ErrorCase {
  std::string body;
  std::string want;  // "" = success
};

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter of a failing case. Without it the struct would be printed as raw bytes. PrintToString
// quotes the body and escapes control characters, which many of these bodies contain.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << "body " << ::testing::PrintToString(c.body); }

std::string DecodeError(const std::string& body) {
  // A new record for each call, so no case depends on what an earlier one stored.
  Kinds k;
  base::Error err = base::JsonDecode(body, k);
  // A null error becomes the empty string, which is how the tables mark success. The decoded
  // record is dropped, so these tables say nothing about stored values.
  return err ? err->Error() : "";
}

class SyntaxErrors : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(SyntaxErrors, TextIsThePeers) { EXPECT_EQ(DecodeError(GetParam().body), GetParam().want); }

// The split is whether a value has begun. Nothing at all, or only white space, gives "EOF"; once a
// first character of a value has been read, running out of input gives "unexpected EOF". The last
// rows cut a number where a digit has to follow: after the minus sign, after the point and after
// the exponent's sign. In "[1" the number itself could be complete, but the array is still open.
INSTANTIATE_TEST_SUITE_P(
    EmptyAndTruncated, SyntaxErrors,
    ::testing::Values(ErrorCase{"", "EOF"}, ErrorCase{"  \n\t ", "EOF"}, ErrorCase{"{", "unexpected EOF"},
                      ErrorCase{"  {\"b\"", "unexpected EOF"}, ErrorCase{"{\"b\":", "unexpected EOF"},
                      ErrorCase{"{\"b\":t", "unexpected EOF"}, ErrorCase{"{\"b\":true", "unexpected EOF"},
                      ErrorCase{"{\"b\":true,", "unexpected EOF"}, ErrorCase{"[", "unexpected EOF"},
                      ErrorCase{"[1", "unexpected EOF"}, ErrorCase{"\"abc", "unexpected EOF"},
                      ErrorCase{"\"a\\u12", "unexpected EOF"}, ErrorCase{"tru", "unexpected EOF"},
                      ErrorCase{"-", "unexpected EOF"}, ErrorCase{"1.", "unexpected EOF"},
                      ErrorCase{"1e+", "unexpected EOF"}));

// Each row breaks the grammar at a different point, and the message names the first character that
// does not fit together with what was being read. For 01 the number ends after the 0, so the 1 is
// reported as following a finished key and value, not as part of a number. The row with the
// control byte splits its C++ literal after \x01, because the b that follows is a hexadecimal
// digit and would be taken into the escape.
INSTANTIATE_TEST_SUITE_P(
    InvalidCharacters, SyntaxErrors,
    ::testing::Values(
        ErrorCase{"x", "invalid character 'x' looking for beginning of value"},
        ErrorCase{"{x}", "invalid character 'x' looking for beginning of object key string"},
        ErrorCase{"{\"b\" x}", "invalid character 'x' after object key"},
        ErrorCase{"{\"b\":true x}", "invalid character 'x' after object key:value pair"},
        ErrorCase{"{\"b\":true,}", "invalid character '}' looking for beginning of object key string"},
        ErrorCase{"[1,]", "invalid character ']' looking for beginning of value"},
        ErrorCase{"[1 2]", "invalid character '2' after array element"},
        ErrorCase{"{\"b\":tx}", "invalid character 'x' in literal true (expecting 'r')"},
        ErrorCase{"{\"b\":fals}", "invalid character '}' in literal false (expecting 'e')"},
        ErrorCase{"{\"b\":nulx}", "invalid character 'x' in literal null (expecting 'l')"},
        ErrorCase{"{\"b\":-x}", "invalid character 'x' in numeric literal"},
        ErrorCase{"{\"b\":1.x}", "invalid character 'x' after decimal point in numeric literal"},
        ErrorCase{"{\"b\":1ex}", "invalid character 'x' in exponent of numeric literal"},
        ErrorCase{"{\"b\":01}", "invalid character '1' after object key:value pair"},
        ErrorCase{std::string("{\"str\":\"a\x01" "b\"}"), "invalid character '\\x01' in string literal"},
        ErrorCase{"{\"str\":\"\\x\"}", "invalid character 'x' in string escape code"},
        ErrorCase{"{\"str\":\"\\'\"}", "invalid character '\\'' in string escape code"},
        ErrorCase{"{\"str\":\"\\u12g4\"}", "invalid character 'g' in \\u hexadecimal character escape"},
        // A syntax error later in the value wins over a type error before it.
        ErrorCase{"{\"b\":\"x\", \"i\":}", "invalid character '}' looking for beginning of value"}));

// How the offending byte is quoted: C escapes, \x for other controls, the byte read as a code point.
INSTANTIATE_TEST_SUITE_P(
    QuotedBytes, SyntaxErrors,
    ::testing::Values(ErrorCase{std::string(1, '\0'), "invalid character '\\x00' looking for beginning of value"},
                      ErrorCase{"\n\x7f", "invalid character '\\x7f' looking for beginning of value"},
                      ErrorCase{"\v", "invalid character '\\v' looking for beginning of value"},
                      ErrorCase{"'", "invalid character '\\'' looking for beginning of value"},
                      ErrorCase{"\\", "invalid character '\\\\' looking for beginning of value"},
                      ErrorCase{"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
                      ErrorCase{"\xa1", "invalid character '\xc2\xa1' looking for beginning of value"},
                      ErrorCase{"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
                      ErrorCase{"\xad", "invalid character '\\u00ad' looking for beginning of value"},
                      ErrorCase{"\x85", "invalid character '\\u0085' looking for beginning of value"}));

// Only the first value is read: what follows it is neither read nor checked.
INSTANTIATE_TEST_SUITE_P(
    TrailingText, SyntaxErrors,
    ::testing::Values(ErrorCase{"{} x", ""}, ErrorCase{"{}{", ""}, ErrorCase{" {\"b\":true}]]", ""},
                      ErrorCase{"null x", ""}, ErrorCase{"{\"i\":1}\n{\"i\":", ""}));

TEST(JsonDepth, TenThousandLevelsPassAndOneMoreFails) {
  // The object around the arrays is a level of its own, so n levels need n - 1 arrays:
  // nested(10000) is one object holding 9999 arrays. The arrays go into the "any" field because a
  // dynamic value accepts nesting of any shape.
  auto nested = [](int n) { return "{\"any\":" + std::string(n - 1, '[') + std::string(n - 1, ']') + "}"; };
  EXPECT_EQ(DecodeError(nested(10000)), "");
  // The 10001st level is opened by an array, so the message names '['.
  EXPECT_EQ(DecodeError(nested(10001)), "invalid character '[' exceeded max depth");
}

// A suite of its own so that these tables run and are reported apart from the syntax ones.
class TypeErrors : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(TypeErrors, TextIsThePeers) { EXPECT_EQ(DecodeError(GetParam().body), GetParam().want); }

// Rows wrap this in std::string before adding to it, since two character arrays cannot be joined
// with +.
const char kPrefix[] = "json: cannot unmarshal ";

// A message names the kind of the JSON value, then the field and its type. The number itself is
// quoted only when it is a number that does not fit, not when the kind is wrong. An optional field
// is named by the type it holds, so p is reported as int. For e, 1e400 is reported against float64
// and not against error, so its range matters before the field's own type does. In the last row
// the number ends at the x, which is trailing text and is not reported.
INSTANTIATE_TEST_SUITE_P(
    WrongKind, TypeErrors,
    ::testing::Values(
        ErrorCase{"{\"b\":\"x\"}", std::string(kPrefix) + "string into Go struct field X.b of type bool"},
        ErrorCase{"{\"b\":1}", std::string(kPrefix) + "number into Go struct field X.b of type bool"},
        ErrorCase{"{\"str\":true}", std::string(kPrefix) + "bool into Go struct field X.str of type string"},
        ErrorCase{"{\"str\":[]}", std::string(kPrefix) + "array into Go struct field X.str of type string"},
        ErrorCase{"{\"str\":{}}", std::string(kPrefix) + "object into Go struct field X.str of type string"},
        ErrorCase{"{\"v\":\"x\"}", std::string(kPrefix) + "string into Go struct field X.v of type []string"},
        ErrorCase{"{\"m\":[]}", std::string(kPrefix) + "array into Go struct field X.m of type map[string]int"},
        ErrorCase{"{\"r\":\"x\"}", std::string(kPrefix) + "string into Go struct field X.r of type main.Inner"},
        ErrorCase{"{\"by\":1}", std::string(kPrefix) + "number into Go struct field X.by of type []uint8"},
        ErrorCase{"{\"p\":\"x\"}", std::string(kPrefix) + "string into Go struct field X.p of type int"},
        ErrorCase{"{\"e\":\"x\"}", std::string(kPrefix) + "string into Go struct field X.e of type error"},
        ErrorCase{"{\"e\":{}}", std::string(kPrefix) + "object into Go struct field X.e of type error"},
        ErrorCase{"{\"e\":1e400}", std::string(kPrefix) + "number 1e400 into Go struct field X.e of type float64"},
        ErrorCase{"[]", std::string(kPrefix) + "array into Go value of type main.X"},
        ErrorCase{"1x", std::string(kPrefix) + "number into Go value of type main.X"}));

// The path is the JSON keys from the top; the record named is the innermost one. Map keys and
// array indexes are not part of the path.
INSTANTIATE_TEST_SUITE_P(
    FieldPaths, TypeErrors,
    ::testing::Values(
        ErrorCase{"{\"r\":{\"a\":\"x\"}}", std::string(kPrefix) + "string into Go struct field Inner.r.a of type int"},
        ErrorCase{"{\"vr\":[{},{\"a\":\"x\"}]}", std::string(kPrefix) + "string into Go struct field Inner.vr.a of type int"},
        ErrorCase{"{\"mr\":{\"k\":{\"a\":\"x\"}}}", std::string(kPrefix) + "string into Go struct field Inner.mr.a of type int"},
        ErrorCase{"{\"m\":{\"k\":\"x\"}}", std::string(kPrefix) + "string into Go struct field X.m of type int"},
        ErrorCase{"{\"pr\":{\"a\":\"x\"}}", std::string(kPrefix) + "string into Go struct field Inner.pr.a of type int"},
        ErrorCase{"{\"pv\":[1]}", std::string(kPrefix) + "number into Go struct field X.pv of type string"},
        ErrorCase{"{\"R\":{\"A\":\"x\"}}", std::string(kPrefix) + "string into Go struct field Inner.r.a of type int"},
        ErrorCase{"{\"any\":[1e400,2]}", std::string(kPrefix) + "number 1e400 into Go struct field X.any of type float64"},
        // After a nested record, the context is the outer record again.
        ErrorCase{"{\"r\":{},\"b\":\"y\"}", std::string(kPrefix) + "string into Go struct field X.b of type bool"}));

// The FIRST type error is reported, after the whole value has been read.
INSTANTIATE_TEST_SUITE_P(
    FirstErrorWins, TypeErrors,
    ::testing::Values(
        ErrorCase{"{\"b\":\"x\",\"i8\":300}", std::string(kPrefix) + "string into Go struct field X.b of type bool"},
        ErrorCase{"{\"i8\":300,\"b\":\"x\"}", std::string(kPrefix) + "number 300 into Go struct field X.i8 of type int8"}));

// Positions count bytes of the text after JSON unquoting: in the row ending in \r\n and a space,
// the two line breaks are bytes 8 and 9 and the space is byte 10. Line breaks are skipped wherever
// they stand but still counted. Seven characters without padding fail at byte 4, the start of the
// incomplete group of four, while a missing second = is reported at byte 7, the end of the text.
// An array element that does not fit is reported with the element type uint8, not the list type.
INSTANTIATE_TEST_SUITE_P(
    Base64, TypeErrors,
    ::testing::Values(ErrorCase{"{\"by\":\"aGVsbG8=\"}", ""}, ErrorCase{"{\"by\":\"aGVs\\nbA==\"}", ""},
                      ErrorCase{"{\"by\":\"aGVsbA=\\n=\"}", ""}, ErrorCase{"{\"by\":\"QR==\"}", ""},
                      ErrorCase{"{\"by\":\"aGVsbG8\"}", "illegal base64 data at input byte 4"},
                      ErrorCase{"{\"by\":\"aGVsbA=\"}", "illegal base64 data at input byte 7"},
                      ErrorCase{"{\"by\":\"aGVsbA==x\"}", "illegal base64 data at input byte 8"},
                      ErrorCase{"{\"by\":\"aGVsbA==\\r\\n \"}", "illegal base64 data at input byte 10"},
                      ErrorCase{"{\"by\":\"a\"}", "illegal base64 data at input byte 0"},
                      ErrorCase{"{\"by\":\"==\"}", "illegal base64 data at input byte 0"},
                      ErrorCase{"{\"by\":[256]}", std::string(kPrefix) + "number 256 into Go struct field X.by of type uint8"}));

// The number is passed as text because the message repeats it exactly as written in the JSON;
// "1E2" must not come back as "1e2" or 100.
std::string Fails(const std::string& key, const std::string& number, const std::string& type) {
  return std::string(kPrefix) + "number " + number + " into Go struct field X." + key + " of type " + type;
}
// Builds the body and the expected text from the same key and number, so the two cannot drift
// apart. Num("i8", "128", "int8", false) gives the body {"i8":128} and a message that ends in
// "number 128 into Go struct field X.i8 of type int8". When ok is true, the type is not used.
ErrorCase Num(const std::string& key, const std::string& number, const std::string& type, bool ok) {
  return ErrorCase{"{\"" + key + "\":" + number + "}", ok ? "" : Fails(key, number, type)};
}

// Each sized type is tried at its limits and one step beyond them. A minus sign alone rules out an
// unsigned target, so "-0" is accepted for int64 and rejected for uint64.
INSTANTIATE_TEST_SUITE_P(
    IntegerBounds, TypeErrors,
    ::testing::Values(
        Num("i8", "127", "int8", true), Num("i8", "128", "int8", false), Num("i8", "-128", "int8", true),
        Num("i8", "-129", "int8", false), Num("i16", "32767", "int16", true), Num("i16", "32768", "int16", false),
        Num("i16", "-32768", "int16", true), Num("i16", "-32769", "int16", false),
        Num("i32", "2147483647", "int32", true), Num("i32", "2147483648", "int32", false),
        Num("i32", "-2147483648", "int32", true), Num("i32", "-2147483649", "int32", false),
        Num("i64", "9223372036854775807", "int64", true), Num("i64", "9223372036854775808", "int64", false),
        Num("i64", "-9223372036854775808", "int64", true), Num("i64", "-9223372036854775809", "int64", false),
        Num("i", "99999999999999999999999999", "int", false), Num("i64", "-0", "int64", true),
        Num("u8", "255", "uint8", true), Num("u8", "256", "uint8", false), Num("u8", "-1", "uint8", false),
        Num("u16", "65535", "uint16", true), Num("u16", "65536", "uint16", false),
        Num("u32", "4294967295", "uint32", true), Num("u32", "4294967296", "uint32", false),
        Num("u64", "18446744073709551615", "uint64", true), Num("u64", "18446744073709551616", "uint64", false),
        Num("u64", "-0", "uint64", false), Num("u", "-1", "uint", false),
        // No fraction or exponent for an integer, even when the value is whole.
        Num("i", "1.0", "int", false), Num("i", "1e2", "int", false), Num("u", "1E2", "uint", false),
        Num("i", "1.5", "int", false)));

// Only overflow is an error. 1.7976931348623157e308 is the largest double, and the value ending in
// 159 already rounds past it. Values too small to represent, such as 1e-400, are accepted; what
// they are stored as is not checked here.
INSTANTIATE_TEST_SUITE_P(
    FloatRange, TypeErrors,
    ::testing::Values(Num("f", "1.7976931348623157e308", "float64", true),
                      Num("f", "1.7976931348623159e308", "float64", false), Num("f", "1e400", "float64", false),
                      Num("f", "-1e400", "float64", false), Num("f", "1e-400", "float64", true),
                      Num("f", "2.5e-324", "float64", true)));

TEST(JsonTypeErrors, SpecExample) {
  GetHealthReq req;
  base::Error err = base::JsonDecode(R"({"runId":"7"})", req);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "json: cannot unmarshal string into Go struct field GetHealthReq.runId of type uint64");
  // The type name of the error is part of the contract as well as its text.
  EXPECT_EQ(err->TypeName(), "*json.UnmarshalTypeError");
}

TEST(JsonTypeErrors, TopLevelNonRecordTargets) {
  std::string s;
  // With no record around the value there is no field to name, so the message says "Go value"
  // instead.
  EXPECT_EQ(base::JsonDecode("{}", s)->Error(), "json: cannot unmarshal object into Go value of type string");
  std::vector<Inner> v;
  // A record inside a list brings back the field form. The path starts at that record, and the
  // list adds neither a name nor an index.
  EXPECT_EQ(base::JsonDecode("[{\"a\":true}]", v)->Error(),
            "json: cannot unmarshal bool into Go struct field Inner.a of type int");
  std::map<std::string, GoUint> m;
  // The key k does not appear: a map entry is not a field, so this is reported like a bare value.
  EXPECT_EQ(base::JsonDecode("{\"k\":-1}", m)->Error(), "json: cannot unmarshal number -1 into Go value of type uint");
}

}  // namespace
}  // namespace jsontest
