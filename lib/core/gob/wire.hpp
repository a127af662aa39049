// The gob wire's primitives: the appending writer (with length-prefixed regions patched in place)
// and the bounds-checked reader over one stream's bytes, plus the per-stream tables the decoder keeps
// (the peer's type definitions and the cached matching of peer types to C++ types).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gob/types.hpp"

namespace base::gob {
class Encoder;
enum class Status { kDone, kNeedMore, kError };
}  // namespace base::gob

namespace base::gob::detail {

// ---------------------------------------------------------------- writing

class Writer {
 public:
  Writer(std::string& out, Encoder& enc, std::vector<std::size_t>& regions) : out(out), enc(enc), regions_(regions) {}

  void Uint(std::uint64_t x) {
    if (x < 0x80) out.push_back(static_cast<char>(x));
    else UintLong(x);
  }
  void Int(std::int64_t i) {
    const auto u = static_cast<std::uint64_t>(i);
    Uint(i < 0 ? (~u << 1) | 1 : u << 1);
  }
  void Float(double f) { Uint(__builtin_bswap64(std::bit_cast<std::uint64_t>(f))); }
  void Bool(bool b) { out.push_back(b ? 1 : 0); }
  void Text(std::string_view s) {
    Uint(s.size());
    out.append(s);
  }
  void Raw(const std::uint8_t* data, std::size_t n) {
    Uint(n);
    out.append(reinterpret_cast<const char*>(data), n);
  }

  // A region is a stretch preceded by its byte count: a message, or an interface's value.
  void Begin() {
    regions_.push_back(out.size());
    out.push_back(0);
  }
  void End();
  // Ends the innermost region and starts another in its place (an inline type definition closes
  // the message it sits in, as the peer's encoder does).
  void Split() {
    End();
    Begin();
  }

  std::string& out;
  Encoder& enc;

 private:
  void UintLong(std::uint64_t x);
  std::vector<std::size_t>& regions_;
};

// Appends the unsigned encoding of x to out (for callers outside a Writer).
void AppendUint(std::string& out, std::uint64_t x);

// ---------------------------------------------------------------- the peer's type definitions

enum class WireKind : std::uint8_t { kArray, kSlice, kStruct, kMap, kOpaque /* GobEncoder and the marshalers */ };

struct WireField {
  std::string name;
  std::int64_t id;
};

struct WireType {
  WireKind kind;
  std::string name;
  std::int64_t elem = 0;  // array, slice, map element
  std::int64_t key = 0;   // map key
  std::int64_t len = 0;   // array length
  std::vector<WireField> fields;
};

// How a peer type is read into a C++ type: built once per stream and pair, then reused.
struct Plan;
struct FieldPlan {
  int local;               // position in the C++ field table, -1: skipped
  std::int64_t wire;       // the field's peer type
  const Plan* sub;         // how to read it (null when skipped)
  std::string_view name;   // the field's name, for range errors
};
struct Plan {
  std::int64_t wire = 0;
  const TypeDesc* local = nullptr;
  const Plan* elem = nullptr;     // slices and maps
  std::vector<FieldPlan> fields;  // structs, by the peer's field number
  int matched = 0;                // struct fields present on both sides
};

class Reader;

// Everything a Decoder keeps for its stream.
class StreamTables {
 public:
  explicit StreamTables(std::size_t max_message) : max_message(max_message) {}

  const WireType* Find(std::int64_t id) const {
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
  }
  // Reads one definition (the part after its negative id) and records it. provisional: part of a
  // value that may yet turn out incomplete; such definitions are withdrawn by Withdraw().
  bool Define(Reader& r, std::int64_t id, bool provisional);
  void Withdraw();
  void Settle() { provisional_.clear(); }

  // The plan for reading peer type `wire` into `local`; null with an error set on r when they do not fit.
  const Plan* PlanFor(Reader& r, std::int64_t wire, const TypeDesc& local);

  const std::size_t max_message;

 private:
  const Plan* Compile(Reader& r, std::int64_t wire, const TypeDesc& local);
  struct KeyHash {
    std::size_t operator()(const std::pair<std::int64_t, const TypeDesc*>& k) const {
      return std::hash<std::int64_t>()(k.first) * 31 + std::hash<const void*>()(k.second);
    }
  };
  std::unordered_map<std::int64_t, WireType> types_;
  std::vector<std::int64_t> provisional_;
  std::unordered_map<std::pair<std::int64_t, const TypeDesc*>, std::unique_ptr<Plan>, KeyHash> plans_;
};

// ---------------------------------------------------------------- reading

inline constexpr int kMaxDepth = 256;

class Reader {
 public:
  Reader(StreamTables& tables, std::string_view in)
      : tables(tables),
        begin_(reinterpret_cast<const std::uint8_t*>(in.data())),
        p_(begin_),
        end_(begin_),
        in_end_(begin_ + in.size()) {}

  bool Uint(std::uint64_t& v) {
    if (p_ < end_ && *p_ < 0x80) {
      v = *p_++;
      return true;
    }
    return UintLong(v);
  }
  bool Int(std::int64_t& v) {
    std::uint64_t u;
    if (!Uint(u)) return false;
    v = (u & 1) ? static_cast<std::int64_t>(~(u >> 1)) : static_cast<std::int64_t>(u >> 1);
    return true;
  }
  bool Float(double& f) {
    std::uint64_t u;
    if (!Uint(u)) return false;
    f = std::bit_cast<double>(__builtin_bswap64(u));
    return true;
  }
  // A length that must fit in what is left of the current message.
  bool Length(std::size_t& n);
  bool Text(std::string& s) {
    std::size_t n;
    if (!Length(n)) return false;
    s.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  bool Blob(Bytes& b) {
    std::size_t n;
    if (!Length(n)) return false;
    b.assign(p_, p_ + n);
    p_ += n;
    return true;
  }
  bool Skip(std::size_t n) {  // n already checked by Length
    p_ += n;
    return true;
  }
  // A count of elements, each at least one byte: bounded by the input still unread.
  bool Count(std::uint64_t& n, unsigned bytes_per_element = 1);
  std::size_t LeftInMessage() const { return static_cast<std::size_t>(end_ - p_); }
  bool MessageDone() const { return p_ == end_; }

  // Opens the next length-prefixed message; false with kNeedMore when it is not all there yet.
  bool NextMessage();
  std::size_t Offset() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t MessageEndOffset() const { return static_cast<std::size_t>(end_ - begin_); }

  // The type sequence before a value (after an interface's name): definitions, then the value's id.
  // inside_interface: a definition may close the message it sits in (the next one is pulled), or be
  // followed by a byte count, which is skipped.
  bool TypeSequence(std::int64_t& id, bool inside_interface);

  // Reading of values whose C++ type does not decide their form.
  bool SkipValue(std::int64_t wire);
  bool SkipTopValue(std::int64_t wire);  // struct, or "00 value"
  bool ReadAny(Any& out);                // an interface value
  bool ReadError(Error& out);            // an interface value
  bool ReadAnyTop(std::int64_t wire, Any& out);
  bool ReadAnyValue(std::int64_t wire, Any& out);

  bool Enter() { return ++depth_ <= kMaxDepth || Fail("gob: value nested too deeply"); }
  void Leave() { --depth_; }

  bool Fail(std::string text);
  bool Eof() { return Fail("unexpected EOF"); }
  bool NeedMore() {
    if (status == Status::kDone) status = Status::kNeedMore;
    return false;
  }
  bool Overflow() { return Fail("value for \"" + std::string(field) + "\" out of range"); }

  StreamTables& tables;
  Status status = Status::kDone;
  std::string error;
  std::string_view field;  // the struct field being read, named in range errors

 private:
  bool UintLong(std::uint64_t& v);
  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;     // of the current message
  const std::uint8_t* in_end_;  // of the input
  int depth_ = 0;
};

}  // namespace base::gob::detail
