// StrOrEpochTime: when a service started, as the probes print it: a number of seconds, or a text of
// whatever form the probe likes. Either part may be missing; a record holding both prints the number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "base/record.hpp"

namespace health {

struct StrOrEpochTime {
  std::optional<std::uint64_t> epoch;
  std::optional<std::string> str;

  // The text used in log lines: the number, else the text, else "<nil>".
  std::string String() const;
  bool operator==(const StrOrEpochTime&) const = default;
};

// One JSON value into t: a number fills `epoch` (fraction dropped), a text `str`, null changes
// nothing; anything else fails with "Unknown Type: <type>". Only the part read is touched, so a key
// given twice can leave both parts set.
base::Error ReadStartTime(const base::JsonRaw& raw, StrOrEpochTime& t);
// The number, else the text as a JSON string, else null.
void WriteStartTime(std::string& out, const StrOrEpochTime& t);

}  // namespace health

template <>
struct base::CustomValue<health::StrOrEpochTime> : std::true_type {
  static constexpr std::string_view go_type = "health.StrOrEpochTime";
  static void JsonWrite(std::string& out, const health::StrOrEpochTime& t) { health::WriteStartTime(out, t); }
  static base::Error JsonRead(const base::JsonRaw& raw, health::StrOrEpochTime& t) { return health::ReadStartTime(raw, t); }
  static std::string GoString(const health::StrOrEpochTime& t) { return t.String(); }
};
