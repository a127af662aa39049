// Hostile and partial input: every prefix of a stream, the stream fed a byte at a time, corrupted
// bytes, lengths and counts far beyond the input, and nesting beyond the bound.
#include <gtest/gtest.h>

#include <vector>

#include "gob/gob.hpp"
#include "gob_test_records.hpp"
#include "gob_test_util.hpp"

namespace {

using base::Any;
using base::gob::DecodeResult;
using base::gob::Decoder;
using base::gob::Encoder;
using base::gob::Status;
using gobtest::Msg;
using gobtest::Sink;

// Three values whose dynamic fields need definitions inside interface values, which split messages.
struct Fixture {
  // What the stream holds, in order, for comparison after decoding.
  std::vector<Sink> values;
  std::string stream;
  Fixture() {
    Sink a = gobtest::FullSink();
    Sink b;
    b.Text = "second";
    // A list in an object in a list, each an interface value of its own, with an empty list
    // innermost.
    b.Meta = {{"x", Any(Any::Array{Any(Any::Object{{"y", Any(Any::Array{})}})})}};
    // The first value is repeated so that it is also read once with its definitions already known.
    values = {a, b, a};
    Encoder enc;
    for (const Sink& s : values) enc.Encode(s, stream);
  }
};

TEST(GobRobust, StreamFedOneByteAtATimeDecodesTheSameValues) {
  const Fixture f;
  Decoder dec;
  std::string buf;
  std::vector<Sink> got;
  for (char c : f.stream) {
    buf.push_back(c);
    // Repeats until the decoder asks for more, so the buffer is never left holding a complete
    // value.
    for (;;) {
      // A new target for each attempt, so a value counts only when a single call fills it
      // entirely.
      Sink s;
      const DecodeResult r = dec.Decode(buf, s);
      ASSERT_NE(r.status, Status::kError) << (r.error ? r.error->Error() : "");
      // Done whatever the status: bytes the decoder reports as consumed must not be shown to it
      // again, even when it wants more.
      buf.erase(0, r.consumed);
      if (r.status == Status::kNeedMore) break;
      got.push_back(s);
    }
  }
  EXPECT_TRUE(buf.empty());
  ASSERT_EQ(got.size(), f.values.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(base::RecordsEqual(got[i], f.values[i])) << i;
}

TEST(GobRobust, EveryPrefixAsksForMore) {
  const Fixture f;
  // Starts at 0, so an empty input must ask for more too.
  for (std::size_t n = 0; n < f.stream.size(); ++n) {
    Decoder dec;
    std::string_view in(f.stream.data(), n);
    Sink s;
    // Starts as kDone just to enter the loop. After that the ASSERT rules out kError, and
    // kNeedMore ends it.
    DecodeResult r{Status::kDone, 0, nullptr};
    while (r.status == Status::kDone) {  // whole values inside the prefix decode
      r = dec.Decode(in, s);
      // The message is evaluated only when the assertion fails, which is when r.error is set.
      ASSERT_NE(r.status, Status::kError) << "prefix " << n << ": " << r.error->Error();
      in.remove_prefix(r.consumed);
    }
  }
}

TEST(GobRobust, CorruptedBytesFailCleanly) {
  const Fixture f;
  for (std::size_t i = 0; i < f.stream.size(); ++i) {
    // Values with a role in the encoding: 00 is zero and also the end mark of a struct, 7f is the
    // largest one-byte number, f8 announces eight more bytes and ff announces one.
    for (unsigned char v : {0x00, 0x7f, 0xf8, 0xff}) {
      std::string bad = f.stream;
      if (static_cast<unsigned char>(bad[i]) == v) continue;
      bad[i] = static_cast<char>(v);
      Decoder dec;
      std::string_view in(bad);
      // One attempt more than the stream has values, so input past the last one is tried as well.
      for (int k = 0; k < 4; ++k) {
        Sink s;
        const DecodeResult r = dec.Decode(in, s);
        // Any status is accepted, since a changed letter inside a text still decodes and a raised
        // length may ask for more. What matters is that no input crashes the decoder.
        if (r.status != Status::kDone) break;
        in.remove_prefix(r.consumed);
        // Whatever was read must write out again.
        Encoder enc;
        std::string again;
        enc.Encode(s, again);
      }
    }
  }
}

TEST(GobRobust, LengthsBeyondTheInputAreRejectedBeforeAllocating) {
  // 65 = struct Sink-like {Text string, Texts []string (66), ByName map[string]Inner (67)}.
  const std::string defs = Msg("ff 81 03 01 02 ff 82 00 01 03 01 04 \"Text\" 01 0c 00 01 05 \"Texts\" 01 ff 84 00"
                               " 01 06 \"ByName\" 01 ff 86 00 00 00") +
                           Msg("ff 83 02 01 02 ff 84 00 01 0c 00 00") +
                           Msg("ff 85 04 01 02 ff 86 00 01 0c 01 10 00 00");
  struct Case {
    const char* name;
    std::string stream;
  };
  const Case cases[] = {
      {"string length 2^62", defs + Msg("ff 82 01 f8 40 00 00 00 00 00 00 00 00")},
      {"string length past the message", defs + Msg("ff 82 01 05 \"ab\" 00")},
      {"slice count 2^40", defs + Msg("ff 82 02 fa 01 00 00 00 00 00 00")},
      {"map count 2^63", defs + Msg("ff 82 03 f8 80 00 00 00 00 00 00 00 00")},
      {"interface name past the message", defs + Msg("ff 82 03 01 00 fe 7f ff 00")},
      {"uint of nine bytes", defs + Msg("ff 82 01 f7 01 02 03 04 05 06 07 08 09 00")},
      {"message length 2^62", gobtest::Hex("f8 40 00 00 00 00 00 00 00 ff 82 00")},
  };
  for (const Case& c : cases) {
    Decoder dec;
    Sink s;
    const DecodeResult r = dec.Decode(c.stream, s);
    // Asking for more would be wrong for the last row: its length prefix claims 2^62 bytes with
    // three behind it, and a caller would wait without end.
    EXPECT_EQ(r.status, Status::kError) << c.name;
  }
  Decoder small(16);
  Sink s;
  EXPECT_EQ(small.Decode(defs, s).status, Status::kError);  // the first definition is over the limit
}

TEST(GobRobust, NestingIsBounded) {
  // Builds from the inside out: depth 2 gives [[\"leaf\"]].
  auto nested = [](int depth) {
    Any a(std::string("leaf"));
    for (int i = 0; i < depth; ++i) {
      Any outer{Any::Array{}};
      // Moved, as copying the inner value at each level would make the work grow with the square
      // of the depth.
      std::get<Any::Array>(outer.v).push_back(std::move(a));
      a = std::move(outer);
    }
    Sink s;
    s.Dyn = a;
    return s;
  };
  // The bound must lie between the two: 100 levels decode intact and 1000 are refused. The encoder
  // writes both, so the limit tested is the decoder's.
  for (int depth : {100, 1000}) {
    Encoder enc;
    std::string out;
    enc.Encode(nested(depth), out);
    Decoder dec;
    Sink got;
    const DecodeResult r = dec.Decode(out, got);
    if (depth == 100) {
      ASSERT_EQ(r.status, Status::kDone);
      EXPECT_EQ(got.Dyn, nested(depth).Dyn);
    } else {
      EXPECT_EQ(r.status, Status::kError);
      EXPECT_EQ(r.error->Error(), "gob: value nested too deeply");
    }
  }
}

}  // namespace
