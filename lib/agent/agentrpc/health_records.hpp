// Records of the health, telemetry and recall-queue methods. GetHealthReq and OptInReq are also JSON
// request bodies; the recall records travel only over the RPC.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/record.hpp"

namespace agentrpc {

// RunID has the wire name "RunID" but the JSON key "runId"; the two strings are set apart in
// RecordInfo, so changing one leaves the other format as it was.
struct GetHealthReq {
  std::uint64_t RunID = 0;
};

// The text is carried as it came; nothing here parses or checks it.
struct OptInReq {
  std::string OptInInfo;
};

// Carries nothing, yet needs a type and a RecordInfo of its own to be described like the other
// records.
struct GetPendingTaskReq {};

// Three separate signed counts, each zero until set; no total is carried.
struct GetPendingTaskResp {
  std::int64_t RecallPending = 0;
  std::int64_t RecallPriorityPending = 0;
  std::int64_t OtherPending = 0;
};

}  // namespace agentrpc

template <>
struct base::RecordInfo<agentrpc::GetHealthReq> {
  using R = agentrpc::GetHealthReq;
  static constexpr std::string_view name = "GetHealthReq";
  static constexpr auto fields = std::tuple{field("RunID", "runId", &R::RunID)};
};

template <>
struct base::RecordInfo<agentrpc::OptInReq> {
  using R = agentrpc::OptInReq;
  static constexpr std::string_view name = "OptInReq";
  // The JSON key holds a hyphen, which no C++ member name can, so it has to be spelled out here.
  static constexpr auto fields = std::tuple{field("OptInInfo", "opt-in", &R::OptInInfo)};
};

template <>
struct base::RecordInfo<agentrpc::GetPendingTaskReq> {
  static constexpr std::string_view name = "GetPendingTaskReq";
  // With no members to point at, the empty tuple leaves a walk over the fields nothing to visit.
  static constexpr auto fields = std::tuple{};
};

template <>
struct base::RecordInfo<agentrpc::GetPendingTaskResp> {
  using R = agentrpc::GetPendingTaskResp;
  static constexpr std::string_view name = "GetPendingTaskResp";
  static constexpr auto fields = std::tuple{field("RecallPending", "RecallPending", &R::RecallPending),
                                            field("RecallPriorityPending", "RecallPriorityPending", &R::RecallPriorityPending),
                                            field("OtherPending", "OtherPending", &R::OtherPending)};
};
