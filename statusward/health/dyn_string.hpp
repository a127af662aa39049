// DynString: a probe's extra information, printed either as one text or as a list of texts, and
// always written back as a list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "gofmt/gofmt.hpp"
#include "json/json.hpp"
#include "base/record.hpp"

namespace health {

struct DynString : std::vector<std::string> {
  using std::vector<std::string>::vector;
};

// One JSON value into d, which is emptied first: a text becomes the only element, a list of texts
// the elements, null nothing. Anything else fails with "Should be a string or an array of strings,
// got <type>, <value>" (plus " at index <i>" for a list element; the texts before it stay).
base::Error ReadDynString(const base::JsonRaw& raw, DynString& d);

}  // namespace health

template <>
struct base::CustomValue<health::DynString> : std::true_type {
  static constexpr std::string_view go_type = "health.DynString";
  static void JsonWrite(std::string& out, const health::DynString& d) {
    base::JsonAppend(out, static_cast<const std::vector<std::string>&>(d));
  }
  static base::Error JsonRead(const base::JsonRaw& raw, health::DynString& d) { return health::ReadDynString(raw, d); }
  static bool JsonEmpty(const health::DynString& d) { return d.empty(); }
  static std::string GoString(const health::DynString& d) {
    return base::Sprint(static_cast<const std::vector<std::string>&>(d));
  }
};
