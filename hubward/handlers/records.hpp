// The JSON bodies of the scanner and recall-queue routes that exist only between OSTRA and hubward
// (the records that also travel over the RPC live with the RPC records).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/record.hpp"

namespace hubward::handlers {

// Zero is only the value before decoding.
struct ScanStopConfig {
  std::uint32_t ScannerRunId = 0;
};

struct ReqScnrStatus {
  std::uint32_t RunID = 0;
};

struct RespnScnrStatus {
  std::uint32_t RunID = 0;
  std::string Status;
};

// GetPendingTaskCountHandler initialises this by position, so the fields cannot be reordered
// without changing that call too.
struct RespPendingTask {
  std::int64_t RecallPending = 0;
  std::int64_t RecallPriorityPending = 0;
  std::int64_t OtherPending = 0;
};

}  // namespace hubward::handlers

// The specialisations stand outside hubward::handlers because C++ wants them in a namespace that
// encloses base. They must also be visible before the first use that would instantiate RecordInfo
// for the type.
template <>
struct base::RecordInfo<hubward::handlers::ScanStopConfig> {
  using R = hubward::handlers::ScanStopConfig;
  static constexpr std::string_view name = "ScanStopConfig";
  // The second string is the key in the JSON text and the first the member's own name. The key is
  // part of the exchange with OSTRA and must keep its exact spelling, here all lower case.
  static constexpr auto fields = std::tuple{field("ScannerRunId", "scannerrunid", &R::ScannerRunId)};
};

template <>
struct base::RecordInfo<hubward::handlers::ReqScnrStatus> {
  using R = hubward::handlers::ReqScnrStatus;
  static constexpr std::string_view name = "ReqScnrStatus";
  // The key is "runId" although the member is RunID.
  static constexpr auto fields = std::tuple{field("RunID", "runId", &R::RunID)};
};

template <>
struct base::RecordInfo<hubward::handlers::RespnScnrStatus> {
  using R = hubward::handlers::RespnScnrStatus;
  static constexpr std::string_view name = "RespnScnrStatus";
  static constexpr auto fields = std::tuple{field("RunID", "runId", &R::RunID), field("Status", "status", &R::Status)};
};

template <>
struct base::RecordInfo<hubward::handlers::RespPendingTask> {
  using R = hubward::handlers::RespPendingTask;
  static constexpr std::string_view name = "RespPendingTask";
  // The keys do not share one style: two are all lower case, while "otherPending" has a capital.
  // Making them uniform would change the body that OSTRA receives.
  static constexpr auto fields = std::tuple{field("RecallPending", "recallpending", &R::RecallPending),
                                            field("RecallPriorityPending", "recallprioritypending",
                                                  &R::RecallPriorityPending),
                                            field("OtherPending", "otherPending", &R::OtherPending)};
};
