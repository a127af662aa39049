// gob between our codec and Go's own encoding/gob, both ways: what we write, Go reads and writes
// back the same; what Go writes (registered interface values, unknown fields, the error reply's
// placeholder, values too wide for our fields), we read as Go would.
#include <gtest/gtest.h>

#include <fstream>

#include "gob/gob.hpp"
#include "runtime/process.hpp"
#include "gob_test_records.hpp"
#include "gob_test_util.hpp"
#include "test_runtime.hpp"

namespace {

using base::Any;
using base::gob::DecodeResult;
using base::gob::Decoder;
using base::gob::Encoder;
using base::gob::Status;
using gobtest::Inner;
using gobtest::Reply;
using gobtest::Sink;
using gobtest::Request;
using gobtest::Response;
using gobtest::ToHex;

struct Empty {};  // an argument-less call's argument

}  // namespace

// The anonymous namespace closes before this and reopens after it, because an explicit
// specialisation has to be declared in a namespace that encloses the template.
template <>
struct base::RecordInfo<Empty> {
  // Gob puts a struct's name inside its type definition, so the byte comparison in the "empty"
  // round trip covers this string too.
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = std::tuple{};
};

namespace {

// Runs the peer; its standard output, or a test failure with its standard error.
std::string Peer(std::vector<std::string> args, bool expect_ok = true) {
  runtime::ProcessSpec job;
  job.program = GOBPEER_PATH;
  job.args = std::move(args);
  // A peer that hangs is ended by the deadline and fails the test instead of stalling the whole
  // run.
  job.deadline = std::chrono::seconds(30);
  const runtime::ProcessResult r = testsupport::TestRuntime().RunProcess(job);
  if (expect_ok) {
    // This has to be an EXPECT: the fatal ASSERT macros return void and can't be used in a
    // function that returns a string. The caller therefore goes on with whatever output there was.
    EXPECT_TRUE(r.ok()) << r.err;
  }
  // With expect_ok false the outcome is not checked and the caller gets standard error instead of
  // standard output.
  return expect_ok ? r.out : r.err;
}

// Hands our stream to the peer as a file.
std::string PeerOn(const std::string& stream, std::vector<std::string> args) {
  static int n = 0;
  // The process id keeps test processes that share the temporary directory apart, and the counter
  // keeps the calls within one process apart.
  const std::string path = testing::TempDir() + "/gob_interop_" + std::to_string(getpid()) + "_" + std::to_string(n++);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the peer opens the file. A named stream would still hold unflushed bytes when Peer runs.
  std::ofstream(path, std::ios::binary) << stream;
  // The peer takes the path as its last argument, after the mode and the type name.
  args.push_back(path);
  std::string out = Peer(std::move(args));
  std::remove(path.c_str());
  return out;
}

// All values go through one Encoder into one stream. Gob sends a type's definition once per stream
// and later values refer to it by id, so an encoder per value would produce different bytes from a
// single Go encoder.
template <class T>
std::string EncodeAll(const std::vector<T>& values) {
  Encoder enc;
  std::string out;
  // For std::vector<bool> the elements come out as plain bool values, and the reference binds to a
  // temporary that lasts for the loop body.
  for (const T& v : values) enc.Encode(v, out);
  return out;
}

// Reads count values with one Decoder, which must see the whole stream because later values rely
// on type definitions that came with earlier ones. It stops at the first failure and returns what
// it has, so callers check the size before they index. The view may point into a temporary string,
// which lives until the call is over.
template <class T>
std::vector<T> DecodeAll(std::string_view in, std::size_t count) {
  Decoder dec;
  std::vector<T> got;
  for (std::size_t i = 0; i < count; ++i) {
    T v{};
    const DecodeResult r = dec.Decode(in, v);
    EXPECT_EQ(r.status, Status::kDone) << "value " << i << ": " << (r.error ? r.error->Error() : "");
    if (r.status != Status::kDone) break;
    // Each Decode reports how many bytes it used; the next value starts right after them.
    in.remove_prefix(r.consumed);
    got.push_back(std::move(v));
  }
  // Catches a peer that wrote more values than expected, and also reports the rest of the stream
  // after a failed decode.
  EXPECT_TRUE(in.empty()) << in.size() << " bytes left";
  return got;
}

// Values whose maps hold at most one entry: Go's map order cannot differ, so Go's bytes must be ours.
std::vector<Sink> OneEntryMapSinks() {
  Sink a;
  a.Flag = true;
  a.U64 = UINT64_MAX;
  a.I = INT64_MIN;
  a.I64 = INT64_MAX;
  a.I8 = -128;
  a.U8 = 255;
  // 0.1 has no exact binary form, so its mantissa is filled to the last bit and a loss of
  // precision would show in the bytes.
  a.F = 0.1;
  a.Text = "t";
  a.Blob = {0};
  // Gob leaves out a struct field that is empty but sends every element of a slice, so the empty
  // string here must still take its place. The empty Inner in Items tests the same for structs.
  a.Texts = {"", "x"};
  a.Items = {Inner{}, Inner{"i", -1, {"a"}}};
  a.ByName = {{"k", Inner{"v", 1, {}}}};
  a.Meta = {{"m", Any(Any::Array{Any(std::string("s")), Any(1.0), Any(true), Any(),
                                 Any(Any::Object{{"o", Any(Any::Array{})}})})}};
  a.Nested = Inner{"n", 2, {"b", "c"}};
  // Present but all zero, the case most easily confused with an optional that is not set.
  a.Opt = Inner{};
  a.OptText = "p";
  a.Dyn = Any(Any::Object{{"d", Any(-2.5)}});
  Sink zero;
  Sink texts;
  texts.Text = "second";
  texts.Dyn = Any(std::string("only a text"));
  // The first value comes again at the end, when the type definitions are already out, so it must
  // encode correctly without them.
  return {a, zero, texts, a};
}

TEST(GobInterop, GoReadsOurRecordsAndWritesBackTheSameBytes) {
  const std::vector<Sink> values = OneEntryMapSinks();
  const std::string ours = EncodeAll(values);
  const std::string go = PeerOn(ours, {"roundtrip", "sink"});
  // Compared as hex so that a mismatch prints readably; the streams are binary.
  EXPECT_EQ(ToHex(go), ToHex(ours));
  const std::vector<Sink> back = DecodeAll<Sink>(go, values.size());
  ASSERT_EQ(back.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(base::RecordsEqual(back[i], values[i])) << i;
}

TEST(GobInterop, EveryKindRoundTripsThroughGo) {
  Sink full = gobtest::FullSink();
  Sink with_err = full;
  with_err.OrigErr = base::NewError("sent as nil");
  // FullSink is compared after decoding and not byte by byte, since Go may write the entries of a
  // larger map in another order.
  const std::string go = PeerOn(EncodeAll(std::vector<Sink>{full, with_err, Sink{}}), {"roundtrip", "sink"});
  const std::vector<Sink> back = DecodeAll<Sink>(go, 3);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_TRUE(base::RecordsEqual(back[0], full));
  EXPECT_TRUE(base::RecordsEqual(back[1], full));  // the error went as nil
  EXPECT_TRUE(base::RecordsEqual(back[2], Sink{}));
  // These fields are checked directly as well, so that the extremes and the dynamic map do not
  // rest on RecordsEqual alone.
  EXPECT_EQ(back[0].U64, UINT64_MAX);
  EXPECT_EQ(back[0].I, INT64_MIN);
  EXPECT_EQ(back[0].Text, full.Text);
  EXPECT_EQ(back[0].Meta, full.Meta);
}

TEST(GobInterop, GoSeesTheDynamicValuesWithTheirGoTypes) {
  // The peer prints one line per record with the Go type of each dynamic value. Numbers must
  // arrive as float64, null as nil, and an empty string or list must stay distinct from nil. The
  // second line shows a zero record.
  const std::string lines = PeerOn(EncodeAll(std::vector<Sink>{gobtest::FullSink(), Sink{}}), {"describe"});
  EXPECT_EQ(lines,
            "meta={b:bool(false) f:float64(1.5) list:[float64(2) [] {deep:bool(true)}] n:nil "
            "obj:{x:string(\"\") y:[string(\"z\")]} s:string(\"str\")} dyn={dyn:float64(3.25)} origerr=<nil> "
            "opt=true opttext=true\n"
            "meta={} dyn=nil origerr=<nil> opt=false opttext=false\n");
}

TEST(GobInterop, TopLevelValuesAndHeadersMatchGo) {
  // Covers both length forms: gob writes an unsigned number below 128 as one byte, and a larger
  // one as a negated byte count followed by the big-endian bytes, so the length 300 becomes FE 01
  // 2C.
  const std::string hello = EncodeAll(std::vector<std::string>{"hello", "", std::string(300, 'x')});
  EXPECT_EQ(ToHex(PeerOn(hello, {"roundtrip", "string"})), ToHex(hello));
  const std::string bools = EncodeAll(std::vector<bool>{true, false});
  EXPECT_EQ(ToHex(PeerOn(bools, {"roundtrip", "bool"})), ToHex(bools));
  // In the same number format these values are 00, FF FF, and F8 followed by eight FF bytes. A
  // zero at top level is still sent, unlike a zero field in a struct.
  const std::string nums = EncodeAll(std::vector<std::uint64_t>{0, 255, UINT64_MAX});
  EXPECT_EQ(ToHex(PeerOn(nums, {"roundtrip", "uint64"})), ToHex(nums));
  const std::string texts = EncodeAll(std::vector<std::vector<std::string>>{{"a", ""}, {}});
  EXPECT_EQ(ToHex(PeerOn(texts, {"roundtrip", "texts"})), ToHex(texts));
  const std::string empty = EncodeAll(std::vector<Empty>{{}, {}});
  EXPECT_EQ(ToHex(PeerOn(empty, {"roundtrip", "empty"})), ToHex(empty));
  // Seq 0 in the first header is a zero field and is left out of its bytes; Seq 1 in the second is
  // sent.
  const std::string reqs = EncodeAll(std::vector<Request>{{"Handler.GetHealthHandler", 0}, {"Handler.X", 1}});
  EXPECT_EQ(ToHex(PeerOn(reqs, {"roundtrip", "request"})), ToHex(reqs));
  const std::string resps = EncodeAll(std::vector<Response>{{"Handler.X", 0, "scanner busy"}, {"Handler.X", 1, ""}});
  EXPECT_EQ(ToHex(PeerOn(resps, {"roundtrip", "response"})), ToHex(resps));
  // The error is set here but goes out as nil, so Go's rewritten bytes can match ours and the
  // decoded HttpOrigErr below is null.
  Reply reply{true, "ErrInternalError", base::NewError("disk full"), "failed", 500, {'{', '}'}};
  const std::string ours = EncodeAll(std::vector<Reply>{reply, Reply{}});
  const std::string go = PeerOn(ours, {"roundtrip", "reply"});
  EXPECT_EQ(ToHex(go), ToHex(ours));
  const std::vector<Reply> back = DecodeAll<Reply>(go, 2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].HttpOrigErr, nullptr);
  EXPECT_EQ(back[0].HttpErrorMessage, "failed");
  EXPECT_EQ(back[0].HttpRespCode, 500);
}

TEST(GobInterop, ErrorInterfacesFromGo) {
  const std::vector<Reply> got = DecodeAll<Reply>(Peer({"write", "errors"}), 3);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0].HttpOrigErr);  // a registered string-kinded error keeps its text
  EXPECT_EQ(got[0].HttpOrigErr->Error(), "disk full");
  EXPECT_EQ(got[0].HttpRespCode, 500);
  EXPECT_EQ(got[1].HttpOrigErr, nullptr);  // a struct error is skipped, and what follows is read
  EXPECT_EQ(got[1].HttpErrorMessage, "after");
  EXPECT_EQ(got[2].HttpOrigErr, nullptr);
  EXPECT_EQ(got[2].JsonBytes, (base::Bytes{'{', '"', 'a', '"', ':', '1', '}'}));
}

TEST(GobInterop, DynamicValuesFromGoIncludingInlineDefinitions) {
  const std::vector<Sink> got = DecodeAll<Sink>(Peer({"write", "meta"}), 2);
  ASSERT_EQ(got.size(), 2u);
  // Go's integer kinds arrive as doubles: 42, -7 and 9 become 42.0, -7.0 and 9.0. The typed list
  // under "strs" becomes an ordinary array, and the value under "err" becomes its text.
  const Any::Object want = {
      {"int", Any(42.0)},
      {"i64", Any(-7.0)},
      {"u", Any(9.0)},
      {"f", Any(2.5)},
      {"s", Any(std::string("x"))},
      {"b", Any(true)},
      {"nil", Any()},
      {"list", Any(Any::Array{Any(std::string("a")), Any(1.0),
                              Any(Any::Array{Any(Any::Object{{"deep", Any(std::string("yes"))}})})})},
      {"map", Any(Any::Object{{"k", Any(Any::Array{})}})},
      {"strs", Any(Any::Array{Any(std::string("p")), Any(std::string("q"))})},
      {"err", Any(std::string("t"))},
  };
  // Meta is copied into an Any::Object so that both sides have the same type, and the comparison
  // then reaches into nested values.
  EXPECT_EQ(Any(Any::Object(got[0].Meta.begin(), got[0].Meta.end())), Any(want));
  EXPECT_EQ(got[0].Dyn, Any(Any::Array{Any(Any::Object{{"x", Any(false)}})}));
  EXPECT_EQ(got[0].I, 3);
  EXPECT_EQ(got[1].Text, "again");
  // The second record may use types that were defined inside the first, so this also checks that
  // the decoder remembers inline definitions.
  EXPECT_EQ(got[1].Meta.at("list"), Any(Any::Array{Any(std::string("b"))}));
}

TEST(GobInterop, UnknownFieldsOfEveryKindAreSkipped) {
  const std::vector<Sink> got = DecodeAll<Sink>(Peer({"write", "unknown"}), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "kept");
  // Gob fields carry no total length, so a skip that is off by one byte would spoil what follows.
  // Full-width values make such a slip visible.
  EXPECT_EQ(got[0].U64, UINT64_MAX);
  EXPECT_EQ(got[0].I64, INT64_MIN);
  EXPECT_EQ(got[0].Nested.Name, "n");
  EXPECT_EQ(got[0].Nested.Count, -1);
}

TEST(GobInterop, ErrorReplyPlaceholderIsSkipped) {
  const std::string stream = Peer({"write", "placeholder"});
  std::string_view in(stream);
  // One decoder serves both rounds: the type definitions come only with the first header and
  // placeholder, and the second round depends on them.
  Decoder dec;
  for (std::uint64_t seq : {1u, 2u}) {
    Response h;
    DecodeResult r = dec.Decode(in, h);
    ASSERT_EQ(r.status, Status::kDone);
    in.remove_prefix(r.consumed);
    EXPECT_EQ(h.Seq, seq);
    EXPECT_FALSE(h.Error.empty());
    // The placeholder body is stepped over without a target record, and consumed must end exactly
    // where the next header begins.
    r = dec.Skip(in);
    ASSERT_EQ(r.status, Status::kDone);
    in.remove_prefix(r.consumed);
  }
  EXPECT_TRUE(in.empty());
}

TEST(GobInterop, ValuesTooWideFailAsInGo) {
  Decoder dec;
  const std::string stream = Peer({"write", "wide"});
  std::string_view in(stream);
  Sink ok;
  DecodeResult r = dec.Decode(in, ok);
  ASSERT_EQ(r.status, Status::kDone);
  // 255 and -128 are the last values that fit, so the range check must accept both ends before the
  // next value fails.
  EXPECT_EQ(ok.U8, 255);
  EXPECT_EQ(ok.I8, -128);
  in.remove_prefix(r.consumed);
  Sink wide;
  r = dec.Decode(in, wide);
  EXPECT_EQ(r.status, Status::kError);
  EXPECT_EQ(r.error->Error(), "value for \"U8\" out of range");
  EXPECT_EQ(wide.Text, "");  // Go's Wide names it Name, which Sink does not have

  // The second stream comes from another peer run and defines its types afresh, so it needs a
  // decoder with no earlier definitions.
  Decoder dec2;
  Sink neg;
  r = dec2.Decode(Peer({"write", "narrowneg"}), neg);
  EXPECT_EQ(r.status, Status::kError);
  EXPECT_EQ(r.error->Error(), "value for \"I8\" out of range");
}

}  // namespace
