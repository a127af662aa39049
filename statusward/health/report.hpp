// The health report: what one probe prints (ServiceHealth) and what the query answers
// (RunHealthResp, every accepted report side by side with one overall health word).
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/result.hpp"
#include "health/dyn_string.hpp"
#include "health/start_time.hpp"

namespace health {

struct ServiceHealth {
  std::string ServiceName;
  std::string Type;
  std::string Status;  // a health word (ranking.hpp); children's words never count
  StrOrEpochTime RunningSince;
  std::vector<ServiceHealth> Children;
  DynString AdditionalInfo;
};

struct RunHealthResp {
  std::vector<health::ServiceHealth> ServiceHealth;  // the type named in full: the member takes its name
  std::string Health;
};

// True when `out` is exactly one well-formed JSON value, white space around it allowed.
bool IsOneJsonValue(std::string_view out);

// A probe's output read as one report: null gives an empty record; keys match exactly, else apart
// from letter case; a repeated key is read again over the first. Any value of the wrong kind fails
// the whole report (the codecs' own texts for "runningSince" and "AdditionalInfo").
base::Error ReadServiceHealth(std::string_view out, ServiceHealth& report);

// True when the report, standing in the answer (WriteHealthReport) as one of its reports, keeps the
// whole answer within the nesting depth that OSTRA's JSON reader accepts (base's kMaxDepth, the
// same as Go's): the answer wraps each report in two levels of its own.
bool FitsInAnswer(const ServiceHealth& report);

// The merged report as the query answers it: compact, keys in field order, "children" and
// "AdditionalInfo" only when they hold something.
base::Result<std::string> WriteHealthReport(const RunHealthResp& merged);

}  // namespace health

template <>
struct base::RecordInfo<health::ServiceHealth> {
  using R = health::ServiceHealth;
  static constexpr std::string_view name = "ServiceHealth";
  static constexpr std::string_view go_type = "health.ServiceHealth";
  static constexpr auto fields = std::tuple{
      field("ServiceName", "serviceName", &R::ServiceName),
      field("Type", "type", &R::Type),
      field("Status", "status", &R::Status),
      field("RunningSince", "runningSince", &R::RunningSince),
      field("Children", "children", &R::Children, kOmitEmpty),
      field("AdditionalInfo", "AdditionalInfo", &R::AdditionalInfo, kOmitEmpty),
  };
};

template <>
struct base::RecordInfo<health::RunHealthResp> {
  using R = health::RunHealthResp;
  static constexpr std::string_view name = "RunHealthResp";
  static constexpr std::string_view go_type = "health.RunHealthResp";
  static constexpr auto fields = std::tuple{
      field("ServiceHealth", "serviceHealth", &R::ServiceHealth),
      field("Health", "health", &R::Health),
  };
};
