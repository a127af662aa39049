// Records of the scanner's methods: the scan-run configuration (also the JSON body of the start route)
// and the start, stop and status arguments, which travel only over the RPC.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "base/record.hpp"

namespace agentrpc {

// What is known of one volume from earlier scans; it travels as a value of
// ScanRunConfig::LastScannedVolumes.
struct VolumeScanInfo {
  std::string VolumeId;
  std::string AgentName;
  std::string LastScanStatus;
  std::string VolumeName;
};

// Used in two places: by itself as a JSON body, and wrapped in StartScannerReq over the RPC. A
// field added here needs an entry in RecordInfo below too, or neither form carries it.
struct ScanRunConfig {
  std::uint32_t ScannerRunID = 0;
  bool IsIncremental = false;
  // An ordered map: walking it gives the volumes sorted by key, not in the order they were put in.
  // An empty map is the default.
  std::map<std::string, VolumeScanInfo> LastScannedVolumes;
  bool ToCheckMedia = false;
  std::string MediaVolPath;
};

// Puts the configuration one level down, under the field ScannerRunConfig, so the RPC argument is
// not laid out like the start route's body.
struct StartScannerReq {
  ScanRunConfig ScannerRunConfig;
};

// The number has the same name and 32-bit width as ScanRunConfig::ScannerRunID.
struct StopScannerReq {
  std::uint32_t ScannerRunID = 0;
};

// The field is spelled "Runid", and that spelling is its wire name, unlike the ScannerRunID of the
// start and stop records.
struct RunStatusMonitorReq {
  std::uint32_t Runid = 0;
};

}  // namespace agentrpc

template <>
struct base::RecordInfo<agentrpc::VolumeScanInfo> {
  using R = agentrpc::VolumeScanInfo;
  static constexpr std::string_view name = "VolumeScanInfo";
  static constexpr auto fields = std::tuple{
      field("VolumeId", "volumeid", &R::VolumeId), field("AgentName", "agentname", &R::AgentName),
      field("LastScanStatus", "lastscanstatus", &R::LastScanStatus), field("VolumeName", "volumename", &R::VolumeName)};
};

template <>
struct base::RecordInfo<agentrpc::ScanRunConfig> {
  using R = agentrpc::ScanRunConfig;
  static constexpr std::string_view name = "ScanRunConfig";
  // The JSON keys are not derived from the member names: IsIncremental is "incrementalscan", and
  // "lastScannedVolumes" alone has capitals.
  static constexpr auto fields = std::tuple{
      field("ScannerRunID", "scannerrunid", &R::ScannerRunID), field("IsIncremental", "incrementalscan", &R::IsIncremental),
      field("LastScannedVolumes", "lastScannedVolumes", &R::LastScannedVolumes),
      field("ToCheckMedia", "tocheckmedia", &R::ToCheckMedia), field("MediaVolPath", "mediavolpath", &R::MediaVolPath)};
};

// The RPC-only records have no JSON keys of their own; their field names stand in.
template <>
struct base::RecordInfo<agentrpc::StartScannerReq> {
  using R = agentrpc::StartScannerReq;
  static constexpr std::string_view name = "StartScannerReq";
  static constexpr auto fields = std::tuple{field("ScannerRunConfig", "ScannerRunConfig", &R::ScannerRunConfig)};
};

template <>
struct base::RecordInfo<agentrpc::StopScannerReq> {
  using R = agentrpc::StopScannerReq;
  static constexpr std::string_view name = "StopScannerReq";
  static constexpr auto fields = std::tuple{field("ScannerRunID", "ScannerRunID", &R::ScannerRunID)};
};

template <>
struct base::RecordInfo<agentrpc::RunStatusMonitorReq> {
  using R = agentrpc::RunStatusMonitorReq;
  static constexpr std::string_view name = "RunStatusMonitorReq";
  static constexpr auto fields = std::tuple{field("Runid", "Runid", &R::Runid)};
};
