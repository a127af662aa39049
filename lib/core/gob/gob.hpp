// Go's gob encoding over the record field tables: the codec of the loopback RPC connections.
//
// One Encoder and one Decoder per direction per connection, as gob streams are stateful: the encoder
// sends each type's definition once per stream (ids from 65, Go's order and names), the decoder keeps
// the peer's definitions and matches struct fields BY NAME (the field table's `name`), skipping fields
// it does not know and leaving absent ones untouched.
//
// Mapping of the value model: bool, signed ints (gob int, range-checked on reading), unsigned ints
// (gob uint), double (float), std::string, Bytes ([]byte), std::vector (slice), std::map<std::string,T>
// (map), records (struct), std::optional<T> (a pointer: travels as T, absent = field omitted),
// Any (interface{} holding nil, bool, float64, string, []interface {}, map[string]interface {}), and
// base::Error (an error interface: always sent as nil, since the peer cannot encode a plain error;
// when read, a string-kinded value keeps its text and anything else is skipped).
// Zero fields are omitted as Go omits them. An empty std::map is a nil map (omitted); an engaged
// std::optional<std::map> is a non-nil map, sent even when empty.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "gob/decode.hpp"
#include "gob/encode.hpp"
#include "gob/types.hpp"
#include "gob/wire.hpp"
#include "base/record.hpp"

namespace base::gob {

// One Encoder per direction per connection: it remembers which type definitions this stream has sent.
class Encoder {
 public:
  // Appends to `out` the messages carrying `value`: each type definition not yet sent on this stream,
  // then the value message. T: a record, or a top-level non-struct value (std::string, bool, ...).
  template <class T>
  void Encode(const T& value, std::string& out) {
    using detail::DescOf;
    static_assert(!std::is_same_v<T, Any> && !std::is_same_v<T, Error>, "an interface value has no top-level form");
    detail::Writer w(out, *this, regions_);
    const std::int64_t id = Prepare(w, DescOf<T>(), false);
    w.Begin();
    w.Int(id);
    if constexpr (Record<T>) {
      detail::EncodeStruct(w, value);
    } else {
      w.Uint(0);  // a value outside a struct travels as the single field of an implicit one
      detail::EncodeValue(w, value);
    }
    w.End();
  }

  // Internal: makes sure the stream has the definitions `desc` needs and returns its id. inline_defs:
  // inside an interface value, where each definition closes the message it sits in.
  std::int64_t Prepare(detail::Writer& w, const detail::TypeDesc& desc, bool inline_defs);

 private:
  struct Known {
    const detail::TypeDesc* desc;
    std::int64_t id;
    bool sent;
  };
  Known* Find(const detail::TypeDesc& desc);
  std::int64_t Assign(const detail::TypeDesc& desc, std::string_view name);
  void Send(detail::Writer& w, const detail::TypeDesc& desc, bool inline_defs);

  std::vector<Known> known_;
  std::vector<std::string> names_;  // definition names, by position in known_
  std::int64_t next_id_ = detail::kFirstOwnId;
  std::vector<std::size_t> regions_;
  const detail::TypeDesc* last_desc_ = nullptr;  // the common case: the same type again
  std::int64_t last_id_ = 0;
};

// Status (kDone, kNeedMore, kError) is declared with the wire primitives.
struct DecodeResult {
  Status status;
  std::size_t consumed;
  base::Error error;
};

// One Decoder per direction per connection: it keeps the peer's type ids and definitions.
class Decoder {
 public:
  explicit Decoder(std::size_t max_message_bytes = 64u << 20) : tables_(max_message_bytes) {}

  // Decodes the next value from the front of `in` into `out`.
  // kDone: the value was read; `consumed` bytes were used.
  // kNeedMore: incomplete; the caller drops `consumed` bytes (complete type definitions already taken
  //   in) and calls again with more bytes appended.
  // kError: malformed or overflowing input, or a type that cannot go into T; the stream is unusable.
  // Fields absent from the input keep what `out` held, as in Go; pass a fresh value.
  template <class T>
  DecodeResult Decode(std::string_view in, T& out) {
    detail::Reader r(tables_, in);
    std::int64_t id = 0;
    std::size_t committed = 0;
    if (Start(r, id, committed)) {
      if (const detail::Plan* plan = tables_.PlanFor(r, id, detail::DescOf<T>())) {
        if constexpr (Record<T>) {
          if (CheckTop(r, *plan)) detail::DecodeStruct(r, *plan, out);
        } else {
          if (Singleton(r)) detail::DecodeValue(r, *plan, out);
        }
      }
    }
    return Finish(r, committed);
  }

  // Reads and discards the next value, whatever its type (an error reply's placeholder body).
  DecodeResult Skip(std::string_view in);

 private:
  bool Start(detail::Reader& r, std::int64_t& id, std::size_t& committed);
  bool CheckTop(detail::Reader& r, const detail::Plan& plan);
  bool Singleton(detail::Reader& r);
  DecodeResult Finish(detail::Reader& r, std::size_t committed);

  detail::StreamTables tables_;
};

// The unnamed empty struct: net/rpc's body of an error reply, and an argument-less call's argument.
struct EmptyStruct {
  bool operator==(const EmptyStruct&) const = default;
};

}  // namespace base::gob

template <>
struct base::RecordInfo<base::gob::EmptyStruct> {
  static constexpr std::string_view name = "";
  static constexpr std::string_view go_type = "struct {}";
  static constexpr auto fields = std::tuple{};
};
