// Arbitrary bytes as a gob stream, decoded into a record with every kind, then skipped with a second
// decoder. Whatever decodes must encode again, and that encoding must read back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gob/gob.hpp"
#include "gob_test_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using base::gob::Status;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  base::gob::Decoder dec(1 << 20);
  base::gob::Decoder skipper(1 << 20);
  std::string_view skip_in = in;
  for (int i = 0; i < 8; ++i) {
    gobtest::Sink v;
    const base::gob::DecodeResult r = dec.Decode(in, v);
    if (r.status != Status::kDone) break;
    if (r.consumed == 0 || r.consumed > in.size()) std::abort();
    in.remove_prefix(r.consumed);

    base::gob::Encoder enc;
    std::string once;
    enc.Encode(v, once);
    base::gob::Decoder again;
    gobtest::Sink w;
    const base::gob::DecodeResult r2 = again.Decode(once, w);
    if (r2.status != Status::kDone || r2.consumed != once.size()) std::abort();
    base::gob::Encoder enc2;
    std::string twice;
    enc2.Encode(w, twice);
    if (once != twice) std::abort();
  }
  for (int i = 0; i < 8; ++i) {
    const base::gob::DecodeResult r = skipper.Skip(skip_in);
    if (r.status != Status::kDone) break;
    skip_in.remove_prefix(r.consumed);
  }
  return 0;
}
