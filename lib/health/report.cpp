/*
 * Converts health reports from and to JSON, and tests whether output is exactly one value.
 */
#include "health/report.hpp"

#include "base/json.hpp"
#include "base/json_scanner.hpp"

namespace health {

bool IsOneJsonValue(std::string_view out) {
  base::json_detail::ScanResult scan = base::json_detail::ScanValue(out);
  if (scan.error) return false;
  // ScanValue ignores what follows the value, so {} {} is rejected only here.
  return out.find_first_not_of(" \t\r\n", scan.end) == std::string_view::npos;
}

base::Error ReadServiceHealth(std::string_view out, ServiceHealth& report) { return base::JsonDecode(out, report); }

base::Result<std::string> WriteHealthReport(const RunHealthResp& merged) { return base::JsonMarshal(merged); }

}  // namespace health
