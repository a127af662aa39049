// Records for the gob tests: one field of every kind the agents' records use. The Go peer of the
// interop tests declares the same records under the same field names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"

namespace gobtest {

// Appears inside Sink directly, as an optional, as a list element and as a map value, so one
// record covers each way of nesting.
struct Inner {
  std::string Name;
  std::int32_t Count = 0;
  std::vector<std::string> Tags;
};

// The struct holds the values, while the field tuple in RecordInfo sets the names and order on the
// wire. A field added here but not there would not be sent.
struct Sink {
  bool Flag = false;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  base::GoUint U = 0;
  base::GoInt I = 0;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  double F = 0;
  std::string Text;
  base::Bytes Blob;
  std::vector<std::string> Texts;
  std::vector<Inner> Items;
  std::map<std::string, Inner> ByName;
  std::map<std::string, base::Any> Meta;
  // Sent even when all its fields are zero, unlike the other fields at their zero values.
  Inner Nested;
  std::optional<Inner> Opt;
  // Absent and pointing to an empty text look the same on the wire, so both arrive as absent.
  std::optional<std::string> OptText;
  base::Error OrigErr;
  // An interface value directly in the record, where Meta has them as map values.
  base::Any Dyn;
};

// The reply record of the agents' services.
struct Reply {
  bool Err = false;
  std::string HttpErrorCode;
  base::Error HttpOrigErr;
  std::string HttpErrorMessage;
  base::GoInt HttpRespCode = 0;
  base::Bytes JsonBytes;
};

// net/rpc's headers.
struct Request {
  // These names and their order are part of the bytes that the byte-exact tests compare and that
  // the Go side matches by name.
  std::string ServiceMethod;
  std::uint64_t Seq = 0;
};
struct Response {
  std::string ServiceMethod;
  std::uint64_t Seq = 0;
  // A plain string, not an error type. In net/rpc an empty one means that the call succeeded, and
  // as a zero value it is then left out.
  std::string Error;
};

}  // namespace gobtest

template <>
struct base::RecordInfo<gobtest::Inner> {
  // Goes out as the struct's name in its type definition.
  static constexpr std::string_view name = "Inner";
  static constexpr std::string_view go_type = "main.Inner";
  static constexpr auto fields = std::tuple{
      base::field("Name", "name", &gobtest::Inner::Name),
      base::field("Count", "count", &gobtest::Inner::Count),
      base::field("Tags", "tags", &gobtest::Inner::Tags),
  };
};

template <>
struct base::RecordInfo<gobtest::Sink> {
  using S = gobtest::Sink;
  static constexpr std::string_view name = "Sink";
  // The decoding tests expect this form in the mismatch error for a local struct, while the wire
  // carries the plain name.
  static constexpr std::string_view go_type = "main.Sink";
  // Positions count from zero, so Nested is field 18. A zero Sink is sent as the step 13 hex,
  // which is 19 and leads from -1 to 18. Inserting a field before Nested changes those expected
  // bytes.
  static constexpr auto fields = std::tuple{
      base::field("Flag", "", &S::Flag),       base::field("U8", "", &S::U8),
      base::field("U16", "", &S::U16),         base::field("U32", "", &S::U32),
      base::field("U64", "", &S::U64),         base::field("U", "", &S::U),
      base::field("I", "", &S::I),             base::field("I8", "", &S::I8),
      base::field("I16", "", &S::I16),         base::field("I32", "", &S::I32),
      base::field("I64", "", &S::I64),         base::field("F", "", &S::F),
      base::field("Text", "", &S::Text),       base::field("Blob", "", &S::Blob),
      base::field("Texts", "", &S::Texts),     base::field("Items", "", &S::Items),
      base::field("ByName", "", &S::ByName),   base::field("Meta", "", &S::Meta),
      base::field("Nested", "", &S::Nested),   base::field("Opt", "", &S::Opt),
      base::field("OptText", "", &S::OptText), base::field("OrigErr", "", &S::OrigErr),
      base::field("Dyn", "", &S::Dyn),
  };
};

template <>
struct base::RecordInfo<gobtest::Reply> {
  using R = gobtest::Reply;
  static constexpr std::string_view name = "Reply";
  static constexpr auto fields = std::tuple{
      base::field("Err", "", &R::Err),
      base::field("HttpErrorCode", "", &R::HttpErrorCode),
      base::field("HttpOrigErr", "", &R::HttpOrigErr),
      base::field("HttpErrorMessage", "", &R::HttpErrorMessage),
      base::field("HttpRespCode", "", &R::HttpRespCode),
      base::field("JsonBytes", "", &R::JsonBytes),
  };
};

template <>
struct base::RecordInfo<gobtest::Request> {
  using R = gobtest::Request;
  static constexpr std::string_view name = "Request";
  static constexpr auto fields =
      std::tuple{base::field("ServiceMethod", "", &R::ServiceMethod), base::field("Seq", "", &R::Seq)};
};
template <>
struct base::RecordInfo<gobtest::Response> {
  using R = gobtest::Response;
  static constexpr std::string_view name = "Response";
  static constexpr auto fields = std::tuple{base::field("ServiceMethod", "", &R::ServiceMethod),
                                            base::field("Seq", "", &R::Seq), base::field("Error", "", &R::Error)};
};

namespace gobtest {

// A Sink filled with non-zero values of every kind, limits included.
inline Sink FullSink() {
  using base::Any;
  // Starts from the defaults, so a field added to Sink stays zero in these tests until it is set
  // here too.
  Sink s;
  s.Flag = true;
  s.U8 = 255;
  s.U16 = 65535;
  s.U32 = 4294967295u;
  s.U64 = UINT64_MAX;
  // Needs more than 32 bits, so a narrower type on either side would lose it.
  s.U = 1ull << 40;
  // The longest signed case: its wire form is the largest uint64, eight bytes of ff.
  s.I = INT64_MIN;
  s.I8 = -128;
  s.I16 = 32767;
  s.I32 = INT32_MIN;
  s.I64 = INT64_MAX;
  s.F = -17.5e300;
  // The length is given because the text contains a zero byte, at which the constructor would
  // otherwise stop. It counts bytes: h, two for the accented letter, llo, the zero and world make
  // 12.
  s.Text = std::string("h\xc3\xa9llo\0world", 12);
  s.Blob = {0, 1, 0xff, 0x80};
  s.Texts = {"a", "", "c"};
  // The all-zero element in the middle must keep its place, or the third would arrive as the
  // second.
  s.Items = {Inner{"one", 1, {"x"}}, Inner{}, Inner{"three", -3, {}}};
  // An empty key with an all-zero record is still an entry and must not be dropped.
  s.ByName = {{"k1", Inner{"v1", 7, {"t1", "t2"}}}, {"", Inner{}}};
  s.Meta = {{"f", Any(1.5)},
            {"s", Any(std::string("str"))},
            {"b", Any(false)},
            {"n", Any()},
            {"list", Any(Any::Array{Any(2.0), Any(Any::Array{}), Any(Any::Object{{"deep", Any(true)}})})},
            {"obj", Any(Any::Object{{"x", Any(std::string(""))}, {"y", Any(Any::Array{Any(std::string("z"))})}})}};
  s.Nested = Inner{"nested", INT32_MAX, {"n"}};
  s.Opt = Inner{"opt", 0, {}};
  // Not empty, because an empty text would arrive as absent and the round trip would not match.
  s.OptText = "present";
  s.Dyn = Any(Any::Object{{"dyn", Any(3.25)}});
  // OrigErr stays null on purpose: errors travel as nil, so a set one could not compare equal
  // after decoding.
  return s;
}

}  // namespace gobtest
