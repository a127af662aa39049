// The configuration record as a log line may show it. OSTRA (or whoever can push over its route)
// chooses every text of the record, and a request body may hold tens of megabytes: a line that prints
// the record prints this copy, whose texts and lists are cut short with their whole size noted.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "agentrpc/agent_config.hpp"
#include "base/peer_text.hpp"
#include "base/record.hpp"

namespace agentrpc {

// Per text (and per list element) and elements per list. With the record's 11 texts and 2 lists,
// one record prints in under 10 KiB, so a line holding two of them stays far below 64 KiB.
inline constexpr std::size_t kLogTextCap = 256;
inline constexpr std::size_t kLogListCap = 8;

namespace detail {

inline std::string CappedText(const std::string& s) {
  return s.size() > kLogTextCap ? base::CapForLog(s, kLogTextCap) : s;
}

template <class V>
V Capped(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return CappedText(v);
  } else if constexpr (std::is_same_v<V, std::optional<std::vector<std::string>>>) {
    if (!v) return v;
    std::vector<std::string> out;
    const std::size_t shown = std::min(v->size(), kLogListCap);
    out.reserve(shown + 1);
    for (std::size_t i = 0; i < shown; ++i) out.push_back(CappedText((*v)[i]));
    if (v->size() > shown) out.push_back("... (" + std::to_string(v->size()) + " elements in all)");
    return out;
  } else {
    return v;
  }
}

// Field by field, so that nothing long is copied whole on the way.
template <class R>
R CappedRecord(const R& in) {
  R out;
  base::ForEachField<R>([&](const auto& f) { f.of(out) = Capped(f.of(in)); });
  return out;
}

}  // namespace detail

// A copy of `record` fit for a log line: texts cut at kLogTextCap bytes, lists at kLogListCap
// elements (a last element says how many there were), numbers as they are.
inline AgtOstraInfo ForLog(const AgtOstraInfo& record) {
  return AgtOstraInfo{detail::CappedRecord(record.Agi), detail::CappedRecord(record.Asi)};
}

}  // namespace agentrpc
