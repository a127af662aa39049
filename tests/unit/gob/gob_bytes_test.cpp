// Byte-exact gob output: primitives, top-level values, net/rpc's headers and the empty struct, as
// Go writes them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gob/gob.hpp"
#include "gob_test_records.hpp"
#include "gob_test_util.hpp"

namespace {

using base::gob::Decoder;
using base::gob::Encoder;
using base::gob::Status;
using gobtest::Encoded;
using gobtest::Hex;
using gobtest::Request;
using gobtest::Response;
using gobtest::ToHex;

struct GetHealthReq {
  std::uint64_t RunID = 0;
};

}  // namespace

template <>
struct base::RecordInfo<GetHealthReq> {
  static constexpr std::string_view name = "GetHealthReq";
  static constexpr auto fields = std::tuple{base::field("RunID", "runId", &GetHealthReq::RunID)};
};

namespace {

// A top-level value's message is: length, id, 00, value. These cases check the value part.
struct PrimitiveCase {
  std::string name;
  std::string encoded;  // whole stream
  std::string want;     // hex
};

TEST(GobBytes, PrimitivesAsTopLevelValues) {
  const PrimitiveCase cases[] = {
      {"uint 0", Encoded(std::uint64_t{0}), "03 06 00 00"},
      {"uint 127", Encoded(std::uint64_t{127}), "03 06 00 7f"},
      {"uint 128", Encoded(std::uint64_t{128}), "04 06 00 ff 80"},
      {"uint 255", Encoded(std::uint8_t{255}), "04 06 00 ff ff"},
      {"uint 300", Encoded(std::uint16_t{300}), "05 06 00 fe 01 2c"},
      {"uint 46301", Encoded(std::uint32_t{46301}), "05 06 00 fe b4 dd"},
      {"uint deadbeef", Encoded(std::uint32_t{0xdeadbeef}), "07 06 00 fc de ad be ef"},
      {"uint 1<<40", Encoded(base::GoUint{1ull << 40}), "09 06 00 fa 01 00 00 00 00 00"},
      {"uint max", Encoded(UINT64_MAX), "0b 06 00 f8 ff ff ff ff ff ff ff ff"},
      {"int 200", Encoded(base::GoInt{200}), "05 04 00 fe 01 90"},
      {"int -1", Encoded(std::int8_t{-1}), "03 04 00 01"},
      {"int -2", Encoded(std::int32_t{-2}), "03 04 00 03"},
      {"int min", Encoded(std::int64_t{INT64_MIN}), "0b 04 00 f8 ff ff ff ff ff ff ff ff"},
      {"int max", Encoded(std::int64_t{INT64_MAX}), "0b 04 00 f8 ff ff ff ff ff ff ff fe"},
      {"float 17.5", Encoded(17.5), "06 08 00 fd 80 31 40"},
      {"float 1.5", Encoded(1.5), "05 08 00 fe f8 3f"},
      {"float 0", Encoded(0.0), "03 08 00 00"},
      {"true", Encoded(true), "03 02 00 01"},
      {"false", Encoded(false), "03 02 00 00"},
      {"string", Encoded(std::string("hello")), "08 0c 00 05 \"hello\""},
      {"empty string", Encoded(std::string()), "03 0c 00 00"},
      {"bytes", Encoded(base::Bytes{1, 2}), "05 0a 00 02 01 02"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(c.encoded), ToHex(Hex(c.want))) << c.name;
}

TEST(GobBytes, TopLevelSliceSendsItsDefinitionFirst) {
  EXPECT_EQ(ToHex(Encoded(std::vector<std::string>{"a"})),
            ToHex(Hex("0c ff 81 02 01 02 ff 82 00 01 0c 00 00"  // []string, unnamed at the top
                      "06 ff 82 00 01 01 \"a\"")));
}

TEST(GobBytes, RequestAndResponseHeadersAsGoWritesThem) {
  Encoder enc;
  std::string out;
  enc.Encode(Request{"Handler.GetHealthHandler", 0}, out);
  EXPECT_EQ(ToHex(out),
            ToHex(Hex("2f ff 81 03 01 01 07 \"Request\" 01 ff 82 00 01 02 01 0d \"ServiceMethod\" 01 0c 00 01 03 "
                      "\"Seq\" 01 06 00 00 00"
                      "1d ff 82 01 18 \"Handler.GetHealthHandler\" 00")));  // Seq 0 omitted
  out.clear();
  enc.Encode(Request{"A.B", 5}, out);  // the definition is not sent again
  EXPECT_EQ(ToHex(out), ToHex(Hex("0a ff 82 01 03 \"A.B\" 01 05 00")));

  // Go's server writes exactly these bytes for an error reply to the first call.
  Encoder server;
  out.clear();
  server.Encode(Response{"Handler.X", 1, "scanner busy"}, out);
  server.Encode(base::gob::EmptyStruct{}, out);
  EXPECT_EQ(ToHex(out),
            ToHex(Hex("3a ff 81 03 01 01 08 \"Response\" 01 ff 82 00 01 03 01 0d \"ServiceMethod\" 01 0c 00 01 03 "
                      "\"Seq\" 01 06 00 01 05 \"Error\" 01 0c 00 00 00"
                      "1e ff 82 01 09 \"Handler.X\" 01 01 01 0c \"scanner busy\" 00"
                      "0a ff 83 03 01 02 ff 84 00 00 00"  // struct{}: no name, no fields
                      "03 ff 84 00")));
}

TEST(GobBytes, ArgumentDefinitionThenValue) {
  // A call is the header then the argument; the first one carries both definitions.
  Encoder enc;
  std::string out;
  enc.Encode(Request{"Handler.GetHealthHandler", 0}, out);
  const std::size_t header = out.size();
  enc.Encode(GetHealthReq{7}, out);
  EXPECT_EQ(ToHex(out.substr(header)),
            ToHex(Hex("24 ff 83 03 01 01 0c \"GetHealthReq\" 01 ff 84 00 01 01 01 05 \"RunID\" 01 06 00 00 00"
                      "05 ff 84 01 07 00")));
  // A zero argument still has its struct: id and end mark.
  out.clear();
  enc.Encode(GetHealthReq{}, out);
  EXPECT_EQ(ToHex(out), "03 ff 84 00");
}

TEST(GobBytes, ZeroFieldsAreOmittedButNestedRecordsAreNot) {
  Encoder enc;
  std::string defs;
  enc.Encode(gobtest::Sink{}, defs);
  std::string out;
  enc.Encode(gobtest::Sink{}, out);
  // Only Nested (field 18) is sent, as an empty struct.
  EXPECT_EQ(ToHex(out), "05 ff 82 13 00 00");
}

}  // namespace
