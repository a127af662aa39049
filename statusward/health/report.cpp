#include "health/report.hpp"

#include <algorithm>

#include "json/json.hpp"
#include "json/scanner.hpp"

namespace health {

bool IsOneJsonValue(std::string_view out) {
  base::json_detail::ScanResult scan = base::json_detail::ScanValue(out);
  if (scan.error) return false;
  return out.find_first_not_of(" \t\r\n", scan.end) == std::string_view::npos;
}

base::Error ReadServiceHealth(std::string_view out, ServiceHealth& report) { return base::JsonDecode(out, report); }

namespace {

// The deepest nesting of arrays and objects in well-formed JSON text.
std::size_t NestingDepth(std::string_view json) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

bool FitsInAnswer(const ServiceHealth& report) {
  // Measured on the written form: what the answer carries, not what the probe printed (keys the
  // report has no field for are dropped on reading).
  base::Result<std::string> alone = WriteHealthReport(RunHealthResp{{report}, ""});
  return alone.ok() && NestingDepth(*alone) <= base::json_detail::kMaxDepth;
}

base::Result<std::string> WriteHealthReport(const RunHealthResp& merged) { return base::JsonMarshal(merged); }

}  // namespace health
