#include "health/start_time.hpp"

#include <limits>

#include "gofmt/gofmt.hpp"

namespace health {
namespace {

// Probes print whole seconds, but some print them with a fraction or an exponent: the number is
// taken as a double and its fraction dropped. What an unsigned number cannot hold is clamped to its
// ends rather than wrapped, so a probe's -1 ("not known") never turns into a date far in the future.
std::uint64_t EpochOf(double d) {
  if (!(d > 0)) return 0;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (d >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

}  // namespace

std::string StrOrEpochTime::String() const {
  if (epoch) return std::to_string(*epoch);
  if (str) return *str;
  return "<nil>";
}

base::Error ReadStartTime(const base::JsonRaw& raw, StrOrEpochTime& t) {
  base::Any value;
  if (base::Error err = base::JsonDecode(raw.text(), value)) return err;  // a number a double cannot hold
  if (const auto* d = std::get_if<double>(&value.v)) t.epoch = EpochOf(*d);
  else if (auto* s = std::get_if<std::string>(&value.v)) t.str = std::move(*s);
  else if (!std::holds_alternative<std::nullptr_t>(value.v)) return base::NewError(base::Sprintf("Unknown Type: %T", value));
  return nullptr;
}

void WriteStartTime(std::string& out, const StrOrEpochTime& t) {
  if (t.epoch) base::JsonAppend(out, *t.epoch);
  else if (t.str) base::JsonAppendString(out, *t.str);
  else out.append("null");
}

}  // namespace health
