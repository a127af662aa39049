// Values read without a C++ type to steer them: skipped fields, interface values (into Any, or an
// error's text) and the peer's types walked through its own definitions.
#include <string>

#include "gob/wire.hpp"

namespace base::gob::detail {

namespace {

// Leaves a nesting level on every path out of a scope.
struct Level {
  // Callers must test ok before reading on. The destructor calls Leave only after a successful
  // Enter, which keeps the two balanced on early returns.
  explicit Level(Reader& r) : r(r), ok(r.Enter()) {}
  ~Level() {
    if (ok) r.Leave();
  }
  Reader& r;
  bool ok;
};

}  // namespace

// Consumes one value by the peer's type id and stores nothing. Predefined ids are handled
// directly; others are walked recursively through the peer's definition, as their encoded size is
// not known beforehand.
bool Reader::SkipValue(std::int64_t wire) {
  std::uint64_t u;
  std::size_t n;
  switch (wire) {
    case kIdBool:
    case kIdInt:
    case kIdUint:
    // Signed integers and floats are also carried as one unsigned integer on the wire, so a single
    // Uint steps over any of these.
    case kIdFloat: return Uint(u);
    case kIdComplex: return Uint(u) && Uint(u);
    case kIdBytes:
    case kIdString: return Length(n) && Skip(n);
    case kIdInterface: {
      Level level(*this);
      if (!level.ok || !Length(n)) return false;
      // An empty type name is the whole of a nil interface; no type id or value follows it.
      if (n == 0) return true;  // nil
      std::int64_t id;
      // The order is name, type, byte count, value. The type step cannot be jumped over: an
      // encoder sends a definition once per stream, so later values may depend on one met inside a
      // skipped value.
      return Skip(n) && TypeSequence(id, true) && Uint(u) && SkipTopValue(id);
    }
    default: break;
  }
  const WireType* w = tables.Find(wire);
  if (w == nullptr) return Fail("gob: bad data: undefined type " + std::to_string(wire));
  // Peer types can contain themselves, so nesting is counted before the elements are walked.
  Level level(*this);
  if (!level.ok) return false;
  switch (w->kind) {
    case WireKind::kOpaque: return Length(n) && Skip(n);
    case WireKind::kArray:
    case WireKind::kSlice: {
      if (!Count(u)) return false;
      // An array repeats its length on the wire, and it must agree with the definition: a count of
      // 3 for a type of length 4 fails.
      if (w->kind == WireKind::kArray && u != static_cast<std::uint64_t>(w->len))
        return Fail("gob: length mismatch in ignoreArray");
      const std::int64_t elem = w->elem;
      for (std::uint64_t i = 0; i < u; ++i)
        if (!SkipValue(elem)) return false;
      return true;
    }
    case WireKind::kMap: {
      // The 2 reflects that an entry holds two values, a key and an element.
      if (!Count(u, 2)) return false;
      const std::int64_t key = w->key, elem = w->elem;
      for (std::uint64_t i = 0; i < u; ++i)
        if (!SkipValue(key) || !SkipValue(elem)) return false;
      return true;
    }
    case WireKind::kStruct: {
      std::uint64_t next = 0;
      for (;;) {
        std::uint64_t delta;
        if (!Uint(delta)) return false;
        if (delta == 0) return true;
        // next stays within the field count, so the subtraction cannot wrap, and the index next -
        // 1 below is valid.
        if (delta > w->fields.size() - next) return Fail("gob: bad data: field numbers out of bounds");
        next += delta;
        if (!SkipValue(w->fields[next - 1].id)) return false;
      }
    }
  }
  return Fail("gob: bad type definition");
}

namespace {

// An id without a definition also gives false; the value walk that follows then reports it as
// undefined.
bool IsStruct(const StreamTables& t, std::int64_t id) {
  const WireType* w = t.Find(id);
  return w != nullptr && w->kind == WireKind::kStruct;
}

}  // namespace

// A struct at the top starts straight with its field deltas, while any other value is preceded by
// a zero delta that must be consumed first.
bool Reader::SkipTopValue(std::int64_t wire) {
  if (IsStruct(tables, wire)) return SkipValue(wire);
  std::uint64_t delta;
  if (!Uint(delta)) return false;
  if (delta != 0) return Fail("gob: decode: corrupted data: non-zero delta for singleton");
  return SkipValue(wire);
}

// Reads an interface value into an error. An empty name gives a null error, a string becomes the
// error's text, and another type is consumed to keep the stream in step.
bool Reader::ReadError(Error& out) {
  Level level(*this);
  std::size_t n;
  if (!level.ok || !Length(n)) return false;
  if (n == 0) {
    out = nullptr;
    return true;
  }
  std::int64_t id;
  std::uint64_t count;
  if (!Skip(n) || !TypeSequence(id, true) || !Uint(count)) return false;
  // out is not assigned on this path and keeps what it held.
  if (id != kIdString) return SkipTopValue(id);  // an error type we cannot read: only a text can travel
  std::uint64_t delta;
  std::string text;
  if (!Uint(delta)) return false;
  if (delta != 0) return Fail("gob: decode: corrupted data: non-zero delta for singleton");
  if (!Text(text)) return false;
  out = NewError(std::move(text));
  return true;
}

// Mutually recursive with ReadAnyValue: an interface nested inside a peer value comes back here
// and takes its own nesting level.
bool Reader::ReadAny(Any& out) {
  Level level(*this);
  std::size_t n;
  if (!level.ok || !Length(n)) return false;
  if (n == 0) {
    out = Any();
    return true;
  }
  std::int64_t id;
  std::uint64_t count;
  // The short-circuit order is the wire order. id must be set by TypeSequence before ReadAnyTop
  // uses it to choose the value's form.
  return Skip(n) && TypeSequence(id, true) && Uint(count) && ReadAnyTop(id, out);
}

// Applies the same top-level rule as SkipTopValue, but keeps the value.
bool Reader::ReadAnyTop(std::int64_t wire, Any& out) {
  if (!IsStruct(tables, wire)) {
    std::uint64_t delta;
    if (!Uint(delta)) return false;
    if (delta != 0) return Fail("gob: decode: corrupted data: non-zero delta for singleton");
  }
  return ReadAnyValue(wire, out);
}

// The JSON-like form of any peer value: numbers become double, slices and arrays Array, string-keyed
// maps and structs Object; what has no such form (complex, []byte, opaque, other maps) becomes null.
bool Reader::ReadAnyValue(std::int64_t wire, Any& out) {
  switch (wire) {
    case kIdBool: {
      std::uint64_t u;
      if (!Uint(u)) return false;
      out = Any(u != 0);
      return true;
    }
    case kIdInt: {
      std::int64_t i;
      if (!Int(i)) return false;
      // A double holds integers exactly up to 2^53; beyond that they may round, so
      // 9007199254740993 becomes 9007199254740992. The unsigned case below behaves alike.
      out = Any(static_cast<double>(i));
      return true;
    }
    case kIdUint: {
      std::uint64_t u;
      if (!Uint(u)) return false;
      out = Any(static_cast<double>(u));
      return true;
    }
    case kIdFloat: {
      double f;
      if (!Float(f)) return false;
      out = Any(f);
      return true;
    }
    case kIdString: {
      std::string s;
      if (!Text(s)) return false;
      out = Any(std::move(s));
      return true;
    }
    case kIdInterface: return ReadAny(out);
    case kIdBytes:
    // The result is null, yet the bytes must still be consumed or the next read would start inside
    // this value.
    case kIdComplex: out = Any(); return SkipValue(wire);
    default: break;
  }
  const WireType* w = tables.Find(wire);
  if (w == nullptr) return Fail("gob: bad data: undefined type " + std::to_string(wire));
  Level level(*this);
  if (!level.ok) return false;
  std::uint64_t n;
  switch (w->kind) {
    case WireKind::kArray:
    case WireKind::kSlice: {
      if (!Count(n)) return false;
      if (w->kind == WireKind::kArray && n != static_cast<std::uint64_t>(w->len))
        return Fail("gob: length mismatch in decodeArray");
      const std::int64_t elem = w->elem;
      Any::Array arr;
      // Capped by the bytes left, so a large count alone cannot force a large allocation.
      arr.reserve(std::min<std::size_t>(n, LeftInMessage()));
      for (std::uint64_t i = 0; i < n; ++i)
        if (!ReadAnyValue(elem, arr.emplace_back())) return false;
      out = Any(std::move(arr));
      return true;
    }
    case WireKind::kMap: {
      if (w->key != kIdString) {
        // This must come before Count, because SkipValue reads the map from its beginning, count
        // included.
        out = Any();
        return SkipValue(wire);
      }
      if (!Count(n, 2)) return false;
      const std::int64_t elem = w->elem;
      Any::Object obj;
      std::string key;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (!Text(key)) return false;
        // A repeated key lands in the same slot, so its last value wins.
        if (!ReadAnyValue(elem, obj[key])) return false;
      }
      out = Any(std::move(obj));
      return true;
    }
    case WireKind::kStruct: {
      Any::Object obj;
      std::uint64_t next = 0;
      for (;;) {
        std::uint64_t delta;
        if (!Uint(delta)) return false;
        if (delta == 0) break;
        if (delta > w->fields.size() - next) return Fail("gob: bad data: field numbers out of bounds");
        next += delta;
        const WireField& f = w->fields[next - 1];
        // Fields the peer omitted get no entry: if the first delta is 2 and the next 0, the Object
        // holds just the second field's name.
        if (!ReadAnyValue(f.id, obj[f.name])) return false;
      }
      // out is assigned after the closing zero, so a failure midway leaves it as it was.
      out = Any(std::move(obj));
      return true;
    }
    case WireKind::kOpaque: out = Any(); return SkipValue(wire);
  }
  return Fail("gob: bad type definition");
}

}  // namespace base::gob::detail
