// Decoding: round trips of every kind, the peer's definitions in any order, fields matched by name,
// interface values, integer conversions and the errors Go gives for what does not fit.
#include <gtest/gtest.h>

#include "gob/gob.hpp"
#include "gob_test_records.hpp"
#include "gob_test_util.hpp"

namespace {

using base::Any;
using base::gob::DecodeResult;
using base::gob::Decoder;
using base::gob::Encoder;
using base::gob::Status;
using gobtest::Encoded;
using gobtest::Hex;
using gobtest::Inner;
using gobtest::Msg;
using gobtest::Sink;

// The same field names as Sink in another order, with fields Sink does not have, of every kind.
struct SinkPlus {
  std::map<std::string, std::vector<Inner>> Extra1;
  std::string Text;
  Inner Extra2;
  // Begins like U64 but is signed, so a match by prefix would pair it with Sink's unsigned U64 and
  // be refused.
  std::int64_t U64x = 0;
  Any Extra3;
  std::uint64_t U64 = 0;
  std::vector<std::map<std::string, Any>> Extra4;
  base::Bytes Extra5;
  Inner Nested;
  std::optional<Inner> Extra6;
  base::GoInt I64 = 0;
  double Extra7 = 0;
  Any OrigErr;  // an interface on both sides
};

// Full-width versions of Sink's U8 and I8, so that values too large for those fields can be put on
// the wire. Sink has no Name, so that field is skipped.
struct Wide {
  std::string Name;
  base::GoUint U8 = 0;
  base::GoInt I8 = 0;
};

struct Signed {
  base::GoInt U16 = 0;  // signed on this side, unsigned on Sink's
};

// Has fields, but none that Sink knows, which is what the no-fields-matched error needs.
struct Unrelated {
  std::string Other;
};

}  // namespace

// The unnamed namespace is closed around these specializations because a template can be
// specialized only from a namespace that encloses it. They must also come before the first use of
// the record in an Encode or Decode call.
template <>
struct base::RecordInfo<SinkPlus> {
  using S = SinkPlus;
  static constexpr std::string_view name = "SinkPlus";
  // The order here is the order on the wire. It differs from Sink's, so matching by position would
  // put values into the wrong fields.
  static constexpr auto fields = std::tuple{
      base::field("Extra1", "", &S::Extra1), base::field("Text", "", &S::Text),
      base::field("Extra2", "", &S::Extra2), base::field("U64x", "", &S::U64x),
      base::field("Extra3", "", &S::Extra3), base::field("U64", "", &S::U64),
      base::field("Extra4", "", &S::Extra4), base::field("Extra5", "", &S::Extra5),
      base::field("Nested", "", &S::Nested), base::field("Extra6", "", &S::Extra6),
      base::field("I64", "", &S::I64),       base::field("Extra7", "", &S::Extra7),
      base::field("OrigErr", "", &S::OrigErr),
  };
};
template <>
struct base::RecordInfo<Wide> {
  static constexpr std::string_view name = "Wide";
  static constexpr auto fields = std::tuple{base::field("Name", "", &Wide::Name), base::field("U8", "", &Wide::U8),
                                            base::field("I8", "", &Wide::I8)};
};
template <>
struct base::RecordInfo<Signed> {
  // Sent in the type definition, and quoted back by the decoder when it refuses the field as
  // Signed.U16.
  static constexpr std::string_view name = "Signed";
  static constexpr auto fields = std::tuple{base::field("U16", "", &Signed::U16)};
};
template <>
struct base::RecordInfo<Unrelated> {
  static constexpr std::string_view name = "Unrelated";
  static constexpr auto fields = std::tuple{base::field("Other", "", &Unrelated::Other)};
};

namespace {

// Decodes one value from the front of *in and drops what it used.
template <class T>
DecodeResult Next(Decoder& dec, std::string& in, T& out) {
  DecodeResult r = dec.Decode(in, out);
  // On kNeedMore or kError the input is left whole, so a failing test still has the bytes that
  // caused it.
  if (r.status == Status::kDone) in.erase(0, r.consumed);
  return r;
}

// The error is null unless decoding failed, so it is checked before its text is taken; a null
// error gives an empty string.
std::string ErrorText(const DecodeResult& r) { return r.error ? r.error->Error() : ""; }

TEST(GobDecode, RoundTripOfEveryKind) {
  Sink full = gobtest::FullSink();
  Sink with_err = full;
  with_err.OrigErr = base::NewError("not sent");  // always travels as nil
  with_err.Opt.reset();
  with_err.OptText = "";  // a pointer to a zero value is omitted, as in Go, and arrives absent
  Encoder enc;
  std::string stream;
  // One encoder writes all the values, so the type definitions appear once, ahead of the first.
  for (const Sink* s : {&full, &with_err, &full}) enc.Encode(*s, stream);
  enc.Encode(Sink{}, stream);

  // The same decoder has to read all four values, because the later ones rely on definitions that
  // came with the first.
  Decoder dec;
  Sink expect_err = with_err;
  // The expected copy differs from what was sent just in the two fields that do not survive the
  // trip.
  expect_err.OrigErr = nullptr;
  expect_err.OptText.reset();
  const Sink zero;
  for (const Sink* want : std::initializer_list<const Sink*>{&full, &expect_err, &full, &zero}) {
    // A new target for each value: a field missing from the input keeps what the target held, so a
    // reused one would show leftovers of the previous value.
    Sink got;
    const DecodeResult r = Next(dec, stream, got);
    ASSERT_EQ(r.status, Status::kDone) << ErrorText(r);
    const Sink& w = *want;
    // These single checks name the field at fault, where RecordsEqual below gives no more than
    // true or false.
    EXPECT_EQ(got.U64, w.U64);
    EXPECT_EQ(got.I, w.I);
    EXPECT_EQ(got.Text, w.Text);
    EXPECT_EQ(got.Meta, w.Meta);
    EXPECT_EQ(got.Dyn, w.Dyn);
    EXPECT_EQ(got.Opt.has_value(), w.Opt.has_value());
    EXPECT_EQ(got.OrigErr, nullptr);
    EXPECT_TRUE(base::RecordsEqual(got, w));
  }
  // Four values used up the stream exactly, so the consumed counts covered the definitions as well
  // as the values.
  EXPECT_TRUE(stream.empty());
}

// The ids can be read off the bytes. In ff 8b the ff announces one more byte, 139; its low bit is
// set, so the number is the complement of 139 >> 1 = 69, which is -70, and a negative id defines a
// type. In ff 90 the byte is 144, low bit clear, so it refers to type 72.
TEST(GobDecode, DefinitionsReferringForwardAndArrivingOutOfOrder) {
  // Outer (70) {Items []Inner (72), Name string}; 72 = slice of 71; 71 = Inner {Name, Count, Tags (73)};
  // 73 = []string. Sent 70, 72, 71, 73: each refers to ids not yet defined.
  std::string in = Msg("ff 8b 03 01 01 05 \"Outer\" 01 ff 8c 00 01 02 01 05 \"Items\" 01 ff 90 00"
                       " 01 04 \"Name\" 01 0c 00 00 00") +
                   Msg("ff 8f 02 01 02 ff 90 00 01 ff 8e 00 00") +
                   Msg("ff 8d 03 01 01 05 \"Inner\" 01 ff 8e 00 01 03 01 04 \"Name\" 01 0c 00"
                       " 01 05 \"Count\" 01 04 00 01 04 \"Tags\" 01 ff 92 00 00 00") +
                   Msg("ff 91 02 01 02 ff 92 00 01 0c 00 00") +
                   Msg("ff 8c 01 01 01 02 \"in\" 01 03 01 01 01 \"t\" 00 01 02 \"ok\" 00");
  // Decode into Sink: Items matches by name, Name does not exist there and is skipped.
  Decoder dec;
  Sink got;
  const DecodeResult r = dec.Decode(in, got);
  ASSERT_EQ(r.status, Status::kDone) << ErrorText(r);
  // The definitions that arrive after the first are part of the same call, so one Decode takes in
  // all five messages.
  EXPECT_EQ(r.consumed, in.size());
  ASSERT_EQ(got.Items.size(), 1u);
  EXPECT_EQ(got.Items[0].Name, "in");
  // Sent as 03: the low bit is set and 3 >> 1 is 1, whose complement is -2.
  EXPECT_EQ(got.Items[0].Count, -2);
  EXPECT_EQ(got.Items[0].Tags, std::vector<std::string>{"t"});
}

TEST(GobDecode, FieldsMatchByNameAndUnknownOnesAreSkipped) {
  SinkPlus plus;
  // Nested containers in an unknown field test the skipping: the decoder must walk the value by
  // its definitions to find its end, and one byte too many or too few would spoil Text, which
  // comes next.
  plus.Extra1 = {{"k", {Inner{"a", 1, {"x", "y"}}}}};
  plus.Text = "kept";
  plus.Extra2 = Inner{"e", 2, {}};
  // Negative, so it could not pass for the 77 expected in U64.
  plus.U64x = -5;
  plus.Extra3 = Any(Any::Object{{"l", Any(Any::Array{Any(1.0), Any(Any::Object{})})}});
  plus.U64 = 77;
  plus.Extra4 = {{{"m", Any(std::string("n"))}}, {}};
  plus.Extra5 = {9, 9};
  plus.Nested = Inner{"n", -1, {"t"}};
  plus.Extra6 = Inner{};
  plus.I64 = INT64_MIN;
  plus.Extra7 = 2.5;
  plus.OrigErr = Any(std::string("disk full"));

  Sink got;
  got.Flag = true;  // absent from the input: left as it was
  Decoder dec;
  const DecodeResult r = dec.Decode(Encoded(plus), got);
  ASSERT_EQ(r.status, Status::kDone) << ErrorText(r);
  EXPECT_EQ(got.Text, "kept");
  EXPECT_EQ(got.U64, 77u);
  EXPECT_EQ(got.I64, INT64_MIN);
  EXPECT_EQ(got.Nested.Name, "n");
  EXPECT_EQ(got.Nested.Tags, std::vector<std::string>{"t"});
  EXPECT_TRUE(got.Flag);
  // Sent as a string inside an interface value, and received as an error that carries the string
  // as its text.
  ASSERT_TRUE(got.OrigErr);
  EXPECT_EQ(got.OrigErr->Error(), "disk full");
}

TEST(GobDecode, ErrorInterfaceKeepsTextsAndSkipsOtherKinds) {
  struct Case {
    Any sent;
    const char* want;  // nullptr: no error
  };
  // An empty text still makes an error, which keeps it apart from an absent value. The other kinds
  // leave the error null and must not fail the record.
  const Case cases[] = {
      {Any(std::string("boom")), "boom"},
      {Any(std::string("")), ""},
      {Any(), nullptr},
      {Any(true), nullptr},
      {Any(1.5), nullptr},
      {Any(Any::Array{Any(std::string("not text"))}), nullptr},
      {Any(Any::Object{{"Msg", Any(std::string("x"))}}), nullptr},
  };
  for (const Case& c : cases) {
    SinkPlus plus;
    plus.OrigErr = c.sent;
    plus.Text = "after";  // the field after the interface must still be read
    plus.I64 = 5;
    Sink got;
    Decoder dec;
    const DecodeResult r = dec.Decode(Encoded(plus), got);
    ASSERT_EQ(r.status, Status::kDone) << ErrorText(r);
    EXPECT_EQ(got.I64, 5);
    if (c.want == nullptr) {
      EXPECT_EQ(got.OrigErr, nullptr);
    } else {
      ASSERT_TRUE(got.OrigErr);
      EXPECT_EQ(got.OrigErr->Error(), c.want);
    }
  }
}

TEST(GobDecode, IntegersConvertWithRangeChecks) {
  struct Case {
    Wide sent;
    const char* error;  // nullptr: decodes
  };
  // The first two rows sit on the limits of uint8 and int8, the next three one step beyond. Plain
  // narrowing would hide the overflow: 256 would become 0, 128 would become -128 and UINT64_MAX
  // would become 255, each a valid value for its field. The check therefore has to come before the
  // cast.
  const Case cases[] = {
      {{"ok", 255, -128}, nullptr},
      {{"ok", 0, 127}, nullptr},
      {{"wide", 256, 0}, "value for \"U8\" out of range"},
      {{"wide", 0, 128}, "value for \"I8\" out of range"},
      {{"wide", 0, -129}, "value for \"I8\" out of range"},
      {{"wide", UINT64_MAX, 0}, "value for \"U8\" out of range"},
  };
  for (const Case& c : cases) {
    Sink got;
    // Encoded starts a fresh stream each time, which defines the same type ids again. A decoder
    // kept from the previous case would report a duplicate type.
    Decoder dec;
    const DecodeResult r = dec.Decode(Encoded(c.sent), got);
    if (c.error == nullptr) {
      ASSERT_EQ(r.status, Status::kDone) << ErrorText(r);
      EXPECT_EQ(got.U8, c.sent.U8);
      EXPECT_EQ(got.I8, c.sent.I8);
    } else {
      EXPECT_EQ(r.status, Status::kError);
      EXPECT_EQ(ErrorText(r), c.error);
    }
  }
  // Signed into unsigned is refused from the definition alone, whatever the value.
  Sink got;
  Decoder dec;
  // A zero field is left out of the value, so the error here can come from nothing but the
  // definition. It names the local type, uint16, next to the sender's record and field.
  const DecodeResult r = dec.Decode(Encoded(Signed{0}), got);
  EXPECT_EQ(ErrorText(r), "gob: wrong type (uint16) for received field Signed.U16");
}

// No matching field is an error when both sides have fields. With an empty struct on either side
// there is nothing that could match, and decoding succeeds without touching the target.
TEST(GobDecode, EmptyStructIsLaxBothWaysButUnrelatedRecordsFail) {
  Decoder dec;
  base::gob::EmptyStruct empty;
  EXPECT_EQ(dec.Decode(Encoded(gobtest::FullSink()), empty).status, Status::kDone);

  Sink sink;
  sink.Text = "untouched";
  Decoder dec2;
  EXPECT_EQ(dec2.Decode(Encoded(base::gob::EmptyStruct{}), sink).status, Status::kDone);
  EXPECT_EQ(sink.Text, "untouched");

  Decoder dec3;
  const DecodeResult r = dec3.Decode(Encoded(Unrelated{"x"}), sink);
  EXPECT_EQ(r.status, Status::kError);
  EXPECT_EQ(ErrorText(r), "gob: type mismatch: no fields matched compiling decoder for Sink");
}

// A struct never decodes into a plain value or the reverse, and two plain kinds must be the same.
// The texts call the local struct main.Sink but the remote one Sink, the bare name its definition
// carries.
TEST(GobDecode, TopLevelKindsMustAgree) {
  Sink sink;
  std::string text;
  Decoder d1, d2, d3;
  EXPECT_EQ(ErrorText(d1.Decode(Encoded(std::string("s")), sink)),
            "gob: type mismatch in decoder: want struct type main.Sink; got non-struct");
  EXPECT_EQ(ErrorText(d2.Decode(Encoded(sink), text)),
            "gob: decoding into local type string, received remote type Sink");
  bool b = false;
  EXPECT_EQ(ErrorText(d3.Decode(Encoded(std::uint64_t{1}), b)),
            "gob: decoding into local type bool, received remote type uint");
  Decoder d4;
  std::vector<std::string> texts;
  // A slice is not a predefined type, so its definition precedes it even at the top level.
  const DecodeResult r = d4.Decode(Encoded(std::vector<std::string>{"a", "b"}), texts);
  ASSERT_EQ(r.status, Status::kDone) << ErrorText(r);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
}

TEST(GobDecode, SkipReadsAnyValueAndItsDefinitions) {
  Encoder enc;
  std::string stream;
  enc.Encode(base::gob::EmptyStruct{}, stream);
  enc.Encode(gobtest::FullSink(), stream);
  enc.Encode(base::gob::EmptyStruct{}, stream);
  enc.Encode(std::string("last"), stream);
  // Skipping still has to record definitions: the third value is a second empty struct, sent
  // without its definition because the first one carried it.
  Decoder dec;
  for (int i = 0; i < 3; ++i) {
    const DecodeResult r = dec.Skip(stream);
    ASSERT_EQ(r.status, Status::kDone) << i << ": " << ErrorText(r);
    stream.erase(0, r.consumed);
  }
  std::string last;
  // Decoding this value correctly shows that each skip stopped at the exact end of its value.
  ASSERT_EQ(Next(dec, stream, last).status, Status::kDone);
  EXPECT_EQ(last, "last");
}

TEST(GobDecode, MalformedDefinitionStreams) {
  const std::string def = Msg("ff 81 02 01 02 ff 82 00 01 0c 00 00");  // 65 = []string
  struct Case {
    const char* name;
    std::string stream;
    const char* error;
  };
  // The last row shows how field numbers count. They are sent as steps starting from -1, so 01
  // would be field 0; the value opens with 02, which is field 1, while the definition has field 0
  // alone.
  const Case cases[] = {
      {"redefined", def + def, "gob: duplicate type received"},
      {"reserved id", Msg("7d 02 01 02 ff 82 00 01 0c 00 00"), "gob: duplicate type received"},  // -63
      {"value in the definition's message", Msg("ff 81 02 01 02 ff 82 00 01 0c 00 00 ff 82 00 00"),
       "extra data in buffer"},
      {"two kinds at once", Msg("ff 81 02 01 02 ff 82 00 01 0c 00 02 01 02 ff 82 00 00 00"),
       "gob: bad type definition"},
      {"slice without element", Msg("ff 81 02 01 02 ff 82 00 00 00"), "gob: bad type definition: no element type"},
      {"undefined value type", Msg("ff 90 00 00"), "gob: type mismatch in decoder: want struct type main.Sink; got non-struct"},
      {"empty message", Hex("00"), "gob: empty message"},
      {"field number beyond the definition", Msg("ff 81 03 01 02 ff 82 00 01 01 01 04 \"Text\" 01 0c 00 00 00") +
                                                   Msg("ff 82 02 01 \"x\" 00"),
       "gob: bad data: field numbers out of bounds"},
  };
  for (const Case& c : cases) {
    // Each row starts without known types, so a duplicate is reported because of its own stream
    // and not an earlier row.
    Decoder dec;
    Sink sink;
    const DecodeResult r = dec.Decode(c.stream, sink);
    EXPECT_EQ(r.status, Status::kError) << c.name;
    EXPECT_EQ(ErrorText(r), c.error) << c.name;
  }
}

}  // namespace
