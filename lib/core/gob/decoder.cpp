// The decoding side's framing: definition messages before a value, the value's own message(s), and
// what was consumed when the input runs short.
#include "gob/gob.hpp"

namespace base::gob {

bool Decoder::Start(detail::Reader& r, std::int64_t& id, std::size_t& committed) {
  for (;;) {
    if (!r.NextMessage()) return false;
    std::int64_t x;
    if (!r.Int(x)) return false;
    if (x >= 0) {
      id = x;
      return true;
    }
    if (x < -INT32_MAX) return r.Fail("gob: bad type id " + std::to_string(x));
    if (!tables_.Define(r, -x, false)) return false;
    if (!r.MessageDone()) return r.Fail("extra data in buffer");
    committed = r.Offset();
  }
}

bool Decoder::CheckTop(detail::Reader& r, const detail::Plan& plan) {
  const detail::WireType* w = tables_.Find(plan.wire);
  if (plan.matched == 0 && !plan.local->fields.empty() && w != nullptr && !w->fields.empty())
    return r.Fail("gob: type mismatch: no fields matched compiling decoder for " + std::string(plan.local->name));
  return true;
}

bool Decoder::Singleton(detail::Reader& r) {
  std::uint64_t delta;
  if (!r.Uint(delta)) return false;
  if (delta != 0) return r.Fail("gob: decode: corrupted data: non-zero delta for singleton");
  return true;
}

DecodeResult Decoder::Finish(detail::Reader& r, std::size_t committed) {
  switch (r.status) {
    case Status::kDone:
      tables_.Settle();
      // Like Go, whatever the value left unread in its message is dropped with it.
      return {Status::kDone, r.MessageEndOffset(), nullptr};
    case Status::kNeedMore:
      tables_.Withdraw();
      return {Status::kNeedMore, committed, nullptr};
    case Status::kError: break;
  }
  tables_.Settle();
  return {Status::kError, r.Offset(), NewError(r.error)};
}

DecodeResult Decoder::Skip(std::string_view in) {
  detail::Reader r(tables_, in);
  std::int64_t id = 0;
  std::size_t committed = 0;
  if (Start(r, id, committed)) r.SkipTopValue(id);
  return Finish(r, committed);
}

}  // namespace base::gob
