// The gob wire's primitives and the peer's type definitions: framing, unsigned integers, and the
// reading of definition messages into WireType.
#include <algorithm>
#include <cstdint>
#include <string>

#include "gob/wire.hpp"

namespace base::gob::detail {

namespace {

// Big-endian bytes of x without leading zeros, preceded by their negated count: gob's long form.
int LongForm(std::uint64_t x, unsigned char (&buf)[9]) {
  // The first loop counts the significant bytes and the second fills them in from last to first.
  // For 300, n is 2 and the bytes are FE 01 2C, so 3 is returned. The count byte and at most eight
  // value bytes fill buf exactly.
  int n = 0;
  for (std::uint64_t t = x; t != 0; t >>= 8) ++n;
  buf[0] = static_cast<unsigned char>(-n);
  for (int i = n; i >= 1; --i, x >>= 8) buf[i] = static_cast<unsigned char>(x & 0xff);
  return n + 1;
}

}  // namespace

void Writer::UintLong(std::uint64_t x) {
  unsigned char buf[9];
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(LongForm(x, buf)));
}

void AppendUint(std::string& out, std::uint64_t x) {
  if (x < 0x80) {
    out.push_back(static_cast<char>(x));
    return;
  }
  unsigned char buf[9];
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(LongForm(x, buf)));
}

// Closes the innermost region by replacing the placeholder byte that Begin left at its start. A
// body of 200 bytes needs the prefix FF C8: FF overwrites the placeholder and C8 is inserted after
// it, shifting the body by one. Enclosing regions start earlier in out, so their saved offsets
// stay valid, and their own length will include the inserted bytes.
void Writer::End() {
  const std::size_t start = regions_.back();
  regions_.pop_back();
  const std::size_t len = out.size() - start - 1;
  if (len < 0x80) {
    out[start] = static_cast<char>(len);
    return;
  }
  unsigned char buf[9];
  const int n = LongForm(len, buf);
  out[start] = static_cast<char>(buf[0]);
  out.insert(start + 1, reinterpret_cast<const char*>(buf + 1), static_cast<std::size_t>(n - 1));
}

// Keeps the first error, so later failures on the way out do not hide the cause, and an error
// replaces kNeedMore. It returns false so that callers can fail and return in one statement.
bool Reader::Fail(std::string text) {
  if (status != Status::kError) {
    status = Status::kError;
    error = std::move(text);
  }
  return false;
}

bool Reader::UintLong(std::uint64_t& v) {
  // Uint comes here for an exhausted message as well as for a long form, so the bound is tested
  // before *p_ is read.
  if (p_ >= end_) return Eof();
  const unsigned n = 256u - *p_;  // *p_ >= 0x80 here
  if (n > 8) return Fail("gob: encoded unsigned integer out of range");
  // The value bytes must lie inside the current message, not just inside the input. The test comes
  // before p_ moves, so a truncated number leaves the position on its count byte.
  if (static_cast<std::size_t>(end_ - p_ - 1) < n) return Eof();
  ++p_;
  std::uint64_t x = 0;
  for (unsigned i = 0; i < n; ++i) x = (x << 8) | *p_++;
  v = x;
  return true;
}

bool Reader::Length(std::size_t& n) {
  std::uint64_t x;
  if (!Uint(x)) return false;
  // The comparison is made in 64 bits, before the narrowing below, so Text, Blob and Skip can
  // advance p_ by n without passing end_.
  if (x > LeftInMessage())
    return Fail("gob: invalid length " + std::to_string(x) + ": exceeds input size " + std::to_string(LeftInMessage()));
  n = static_cast<std::size_t>(x);
  return true;
}

bool Reader::Count(std::uint64_t& n, unsigned bytes_per_element) {
  if (!Uint(n)) return false;
  // Dividing the bytes left avoids the overflow that multiplying a huge n could cause. The bound
  // is the whole input rather than this message, since a value holding interfaces can run on into
  // later messages.
  if (n > static_cast<std::uint64_t>(in_end_ - p_) / bytes_per_element)
    return Fail("gob: decoding array or slice: length exceeds input size (" + std::to_string(n) + " elements)");
  return true;
}

// Parses the length prefix without moving p_, so kNeedMore leaves the position at the start of the
// prefix. Once the whole message is present, p_ goes to its first byte and end_ just past its
// last.
bool Reader::NextMessage() {
  if (p_ == in_end_) return NeedMore();
  const std::size_t avail = static_cast<std::size_t>(in_end_ - p_);
  std::uint64_t len;
  std::size_t head = 1;
  if (*p_ < 0x80) {
    len = *p_;
  } else {
    const unsigned n = 256u - *p_;
    if (n > 8) return Fail("gob: invalid message length");
    if (avail < 1 + n) return NeedMore();
    len = 0;
    for (unsigned i = 1; i <= n; ++i) len = (len << 8) | p_[i];
    head = 1 + n;
  }
  if (len == 0) return Fail("gob: empty message");
  // This comes before the test for missing bytes, so a message of max_message bytes or more fails
  // at once instead of asking for more input.
  if (len >= tables.max_message) return Fail("gob: invalid message length " + std::to_string(len));
  if (avail - head < len) return NeedMore();
  p_ += head;
  end_ = p_ + len;
  return true;
}

bool Reader::TypeSequence(std::int64_t& id, bool inside_interface) {
  for (;;) {
    if (p_ == end_ && !NextMessage()) return false;
    std::int64_t x;
    if (!Int(x)) return false;
    if (x >= 0) {
      id = x;
      return true;
    }
    // Besides limiting the id, this makes the negation below free of overflow, even for the
    // smallest 64-bit value.
    if (x < -INT32_MAX) return Fail("gob: bad type id " + std::to_string(x));
    if (!tables.Define(*this, -x, inside_interface)) return false;
    if (p_ != end_) {
      if (!inside_interface) return Fail("extra data in buffer");
      std::uint64_t count;  // the byte count of the value that follows; not needed
      if (!Uint(count)) return false;
    }
  }
}

// ---------------------------------------------------------------- definitions

namespace {

// Reads a struct of the wire's own type system: calls field(number) for each field present.
template <class F>
bool Fields(Reader& r, std::uint64_t nfields, F&& field) {
  // Field numbers travel as differences, and next is one more than the last field read. Deltas 1,
  // 2, 0 call field(0), then field(2), then stop. The bound check keeps next at or below nfields,
  // so the subtraction cannot wrap.
  std::uint64_t next = 0;
  for (;;) {
    std::uint64_t delta;
    if (!r.Uint(delta)) return false;
    if (delta == 0) return true;
    if (delta > nfields - next) return r.Fail("gob: bad data: field numbers out of bounds");
    next += delta;
    if (!field(next - 1)) return false;
  }
}

bool TypeId(Reader& r, std::int64_t& id) {
  if (!r.Int(id)) return false;
  // Zero passes here. WireTypeDef and StructDef use it to recognise an id that was never sent.
  if (id < 0 || id > INT32_MAX) return r.Fail("gob: bad type id " + std::to_string(id));
  return true;
}

bool Common(Reader& r, WireType& w) {
  return Fields(r, 2, [&](std::uint64_t f) {
    std::int64_t ignored;
    return f == 0 ? r.Text(w.name) : r.Int(ignored);
  });
}

bool ArrayDef(Reader& r, WireType& w) {
  return Fields(r, 3, [&](std::uint64_t f) {
    if (f == 0) return Common(r, w);
    if (f == 1) return TypeId(r, w.elem);
    return r.Int(w.len);
  });
}

bool SliceDef(Reader& r, WireType& w) {
  return Fields(r, 2, [&](std::uint64_t f) { return f == 0 ? Common(r, w) : TypeId(r, w.elem); });
}

bool MapDef(Reader& r, WireType& w) {
  return Fields(r, 3, [&](std::uint64_t f) {
    if (f == 0) return Common(r, w);
    return TypeId(r, f == 1 ? w.key : w.elem);
  });
}

bool StructDef(Reader& r, WireType& w) {
  return Fields(r, 2, [&](std::uint64_t f) {
    if (f == 0) return Common(r, w);
    std::uint64_t n;
    if (!r.Count(n)) return false;
    w.fields.clear();
    // Each field takes at least one byte, its closing zero delta, so the bytes left in the message
    // cap the reservation even where Count allowed a larger n.
    w.fields.reserve(std::min<std::uint64_t>(n, r.LeftInMessage()));
    for (std::uint64_t i = 0; i < n; ++i) {
      WireField& wf = w.fields.emplace_back(WireField{{}, 0});
      if (!Fields(r, 2, [&](std::uint64_t g) { return g == 0 ? r.Text(wf.name) : TypeId(r, wf.id); })) return false;
      if (wf.name.empty()) return r.Fail("gob: empty name for remote field of type " + w.name);
      if (wf.id == 0) return r.Fail("gob: bad data: field " + wf.name + " of " + w.name + " has no type");
    }
    return true;
  });
}

bool WireTypeDef(Reader& r, WireType& w) {
  // Exactly one variant must be present. Counting the calls rejects both an empty definition and
  // one that sets two kinds, where the second would overwrite the first.
  int seen = 0;
  const bool ok = Fields(r, 7, [&](std::uint64_t f) {
    ++seen;
    switch (f) {
      case 0: w.kind = WireKind::kArray; return ArrayDef(r, w);
      case 1: w.kind = WireKind::kSlice; return SliceDef(r, w);
      case 2: w.kind = WireKind::kStruct; return StructDef(r, w);
      case 3: w.kind = WireKind::kMap; return MapDef(r, w);
      default: w.kind = WireKind::kOpaque; return Fields(r, 1, [&](std::uint64_t) { return Common(r, w); });
    }
  });
  if (!ok) return false;
  if (seen != 1) return r.Fail("gob: bad type definition");
  if ((w.kind == WireKind::kArray || w.kind == WireKind::kSlice || w.kind == WireKind::kMap) && w.elem == 0)
    return r.Fail("gob: bad type definition: no element type");
  if (w.kind == WireKind::kMap && w.key == 0) return r.Fail("gob: bad type definition: no key type");
  if (w.kind == WireKind::kArray && w.len < 0) return r.Fail("gob: bad type definition: negative array length");
  return true;
}

}  // namespace

bool StreamTables::Define(Reader& r, std::int64_t id, bool provisional) {
  if (id < kFirstUserId || id > INT32_MAX || types_.count(id) != 0) return r.Fail("gob: duplicate type received");
  // The definition is built in a local and stored after it has been read and checked in full, so a
  // failure leaves types_ unchanged.
  WireType w{WireKind::kOpaque, {}};
  if (!WireTypeDef(r, w)) return false;
  types_.emplace(id, std::move(w));
  if (provisional) provisional_.push_back(id);
  return true;
}

void StreamTables::Withdraw() {
  if (provisional_.empty()) return;
  for (std::int64_t id : provisional_) types_.erase(id);
  provisional_.clear();
  // This destroys the Plan objects the map owns, so a pointer to one must not be used after a
  // withdrawal that removed definitions.
  plans_.clear();  // none should refer to them, but a stale plan would be worse than a rebuilt one
}

}  // namespace base::gob::detail
