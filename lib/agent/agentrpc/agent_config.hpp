// AgtOstraInfo: the agent configuration record OSTRA keeps per agent (global part Agi, this agent's
// part Asi). It travels as JSON from OSTRA and in the local copy, and over the RPC to the local
// services; keys and wire names are fixed by those peers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.hpp"

namespace agentrpc {

struct AgtGlobalInfo {
  std::int64_t Version = 0;
  std::string Fdn;
  std::string AllowDataInSecure;
};

struct AgtSpecInfo {
  std::int64_t Version = 0;
  std::string Fdn;
  std::string Id;
  // Optional so that a list OSTRA sent as [] is written back as [] (the local copy) and an absent one
  // as null; on the gob wire an optional travels as the plain list, where empty and absent are one.
  std::optional<std::vector<std::string>> GatewayServers;
  std::optional<std::vector<std::string>> DataServers;
  std::string AgentsIsEnabled;
  std::string AgtPort;
  std::string RcAgtPort;
  std::string ScanPort;
  std::string Throttleenabled;
  std::int64_t Throttleduration = 0;
  std::int64_t Throttlefilelimit = 0;
  std::string IsOfflineModeActive;
  std::string LogLvl;
};

struct AgtOstraInfo {
  AgtGlobalInfo Agi;
  AgtSpecInfo Asi;
};

}  // namespace agentrpc

template <>
struct base::RecordInfo<agentrpc::AgtGlobalInfo> {
  using R = agentrpc::AgtGlobalInfo;
  static constexpr std::string_view name = "AgtGlobalInfo";
  static constexpr auto fields = std::tuple{field("Version", "version", &R::Version), field("Fdn", "fdn", &R::Fdn),
                                            field("AllowDataInSecure", "useinsecure", &R::AllowDataInSecure)};
};

template <>
struct base::RecordInfo<agentrpc::AgtSpecInfo> {
  using R = agentrpc::AgtSpecInfo;
  static constexpr std::string_view name = "AgtSpecInfo";
  static constexpr auto fields = std::tuple{
      field("Version", "version", &R::Version),
      field("Fdn", "fdn", &R::Fdn),
      field("Id", "id", &R::Id),
      field("GatewayServers", "gatewayservers", &R::GatewayServers),
      field("DataServers", "dataservers", &R::DataServers),
      field("AgentsIsEnabled", "agentisenabled", &R::AgentsIsEnabled),
      field("AgtPort", "agtport", &R::AgtPort),
      field("RcAgtPort", "rcagtport", &R::RcAgtPort),
      field("ScanPort", "scanport", &R::ScanPort),
      field("Throttleenabled", "throttleenabled", &R::Throttleenabled),
      field("Throttleduration", "throttleduration", &R::Throttleduration),
      field("Throttlefilelimit", "Throttlefilelimit", &R::Throttlefilelimit),
      field("IsOfflineModeActive", "IsOfflineModeActive", &R::IsOfflineModeActive),
      field("LogLvl", "loglvl", &R::LogLvl),
  };
};

template <>
struct base::RecordInfo<agentrpc::AgtOstraInfo> {
  using R = agentrpc::AgtOstraInfo;
  static constexpr std::string_view name = "AgtOstraInfo";
  static constexpr auto fields = std::tuple{field("Agi", "Agi", &R::Agi), field("Asi", "Asi", &R::Asi)};
};
