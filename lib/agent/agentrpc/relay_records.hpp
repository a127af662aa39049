// Argument records of the migration agent's methods; the same records are the JSON bodies of the
// relay routes, so each field carries its JSON key as well as its wire name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.hpp"

namespace agentrpc {

// Travels nested inside Pyra2AgentJob as its Policy field. Version is 16 bits wide here, narrower
// than the run and tier numbers of the job around it.
struct Pyra2AgentPolicy {
  std::string Name;
  std::uint16_t Version = 0;
  std::string RuleGroup;
};

// Names one run by RunID and Instance, the same pair with the same widths and keys that RunInfo
// carries alone.
struct Pyra2AgentJob {
  std::uint64_t RunID = 0;
  std::uint32_t Instance = 0;
  std::uint32_t TierId = 0;
  std::string PrimaryVolume;
  Pyra2AgentPolicy Policy;
  // A number of 8 bits, not a bool, although its JSON key is "isrecall"; values above 1 fit and
  // are kept apart.
  std::uint8_t PolicyType = 0;
  std::string ShadowVolume;
  std::string Epoch;
};

// All volumes are given as text. IsDelete starts as false, so a record built without setting it
// does not ask for a delete.
struct Ostra2AgentTierOperationReqT {
  std::string Primary;
  std::string Secondary;
  std::string Suffix;
  std::string ShadowVolume;
  bool IsDelete = false;
};

// Both switches start as false. ToCheckMedia and MediaVolPath have the same JSON keys as the
// fields of those names in the scanner's ScanRunConfig.
struct Ostra2AgentListVolumeRequestT {
  std::string AgentName;
  bool TWVPair = false;
  bool ToCheckMedia = false;
  std::string MediaVolPath;
};

struct RunInfo {
  std::uint64_t RunID = 0;
  std::uint32_t Instance = 0;
};

// Holds the run alone; unlike RunInfo it has no Instance, so it cannot single out one instance of
// a run.
struct StopInfo {
  std::uint64_t RunID = 0;
};

// One chunk, despite the name; the list of them is FileStatusRequestT::ChunkInfos. Offset is
// signed, 64 bits wide.
struct ChunkInfoArr {
  std::string ChunkID;
  std::int64_t Offset = 0;
  std::string Hash;
};

struct FileStatusRequestT {
  std::string FileId;
  // A list of strings, although both the member name and its JSON key "path" are in the singular.
  std::vector<std::string> FilePath;
  std::string VolumeName;
  std::string Name;
  // Values of no fixed type under text keys; code reading one has to find out what it holds first.
  std::map<std::string, base::Any> Metadata;
  std::vector<ChunkInfoArr> ChunkInfos;
};

struct TWVToOSTRAMigrationRequestT {
  std::string PrimaryVolume;
  std::string ShadowVolume;
  std::string Epoch;
  // Its JSON key is "lastRunID", not the "runId" of the other records here, while the wire name
  // stays "RunID".
  std::uint64_t RunID = 0;
  std::uint32_t TierID = 0;
  std::uint32_t PolicyID = 0;
  std::string Schedule;
};

// The volume's member and key are the short "ShadowVol" and "shadowVol"; they are not
// interchangeable with the ShadowVolume of the records above.
struct OSTRA2agentPingEpochReq {
  std::string ShadowVol;
  std::string Epoch;
};

struct CBVRemove {
  std::string Volume;
};

}  // namespace agentrpc

// The member's name doubles as the wire name: AGENTRPC_F(RunID, "runId") becomes field("RunID",
// "runId", &R::RunID). Renaming a member therefore changes what goes over the RPC. The macro needs
// an alias R in the scope where it is used, and is undefined at the end so that it does not leak
// into including files.
#define AGENTRPC_F(name, key) field(#name, key, &R::name)

template <>
struct base::RecordInfo<agentrpc::Pyra2AgentPolicy> {
  using R = agentrpc::Pyra2AgentPolicy;
  static constexpr std::string_view name = "Pyra2AgentPolicy";
  static constexpr auto fields =
      std::tuple{AGENTRPC_F(Name, "name"), AGENTRPC_F(Version, "version"), AGENTRPC_F(RuleGroup, "rules")};
};

template <>
struct base::RecordInfo<agentrpc::Pyra2AgentJob> {
  using R = agentrpc::Pyra2AgentJob;
  static constexpr std::string_view name = "Pyra2AgentJob";
  // Key spelling differs between records and must be kept per record: the shadow volume is
  // "shadowvolume" here, "ShadowVolume" in the tier operation and "shadowVolume" in the migration
  // request.
  static constexpr auto fields = std::tuple{
      AGENTRPC_F(RunID, "runId"),   AGENTRPC_F(Instance, "instance"),       AGENTRPC_F(TierId, "tierId"),
      AGENTRPC_F(PrimaryVolume, "primaryVolume"), AGENTRPC_F(Policy, "policy"), AGENTRPC_F(PolicyType, "isrecall"),
      AGENTRPC_F(ShadowVolume, "shadowvolume"),   AGENTRPC_F(Epoch, "epoch")};
};

template <>
struct base::RecordInfo<agentrpc::Ostra2AgentTierOperationReqT> {
  using R = agentrpc::Ostra2AgentTierOperationReqT;
  static constexpr std::string_view name = "Ostra2AgentTierOperationReqT";
  static constexpr auto fields =
      std::tuple{AGENTRPC_F(Primary, "primary"), AGENTRPC_F(Secondary, "secondary"), AGENTRPC_F(Suffix, "suffix"),
                 AGENTRPC_F(ShadowVolume, "ShadowVolume"), AGENTRPC_F(IsDelete, "delete")};
};

template <>
struct base::RecordInfo<agentrpc::Ostra2AgentListVolumeRequestT> {
  using R = agentrpc::Ostra2AgentListVolumeRequestT;
  static constexpr std::string_view name = "Ostra2AgentListVolumeRequestT";
  static constexpr auto fields = std::tuple{AGENTRPC_F(AgentName, "agentName"), AGENTRPC_F(TWVPair, "twvpair"),
                                            AGENTRPC_F(ToCheckMedia, "tocheckmedia"),
                                            AGENTRPC_F(MediaVolPath, "mediavolpath")};
};

template <>
struct base::RecordInfo<agentrpc::RunInfo> {
  using R = agentrpc::RunInfo;
  static constexpr std::string_view name = "RunInfo";
  static constexpr auto fields = std::tuple{AGENTRPC_F(RunID, "runId"), AGENTRPC_F(Instance, "instance")};
};

template <>
struct base::RecordInfo<agentrpc::StopInfo> {
  using R = agentrpc::StopInfo;
  static constexpr std::string_view name = "StopInfo";
  static constexpr auto fields = std::tuple{AGENTRPC_F(RunID, "runId")};
};

template <>
struct base::RecordInfo<agentrpc::ChunkInfoArr> {
  using R = agentrpc::ChunkInfoArr;
  static constexpr std::string_view name = "ChunkInfoArr";
  static constexpr auto fields =
      std::tuple{AGENTRPC_F(ChunkID, "chunkid"), AGENTRPC_F(Offset, "offset"), AGENTRPC_F(Hash, "hash")};
};

template <>
struct base::RecordInfo<agentrpc::FileStatusRequestT> {
  using R = agentrpc::FileStatusRequestT;
  static constexpr std::string_view name = "FileStatusRequestT";
  // ChunkInfos is a list of records, so each element is described in turn by the ChunkInfoArr
  // specialization above.
  static constexpr auto fields =
      std::tuple{AGENTRPC_F(FileId, "fileid"), AGENTRPC_F(FilePath, "path"),         AGENTRPC_F(VolumeName, "volname"),
                 AGENTRPC_F(Name, "name"),     AGENTRPC_F(Metadata, "metadata"), AGENTRPC_F(ChunkInfos, "chunkinfos")};
};

template <>
struct base::RecordInfo<agentrpc::TWVToOSTRAMigrationRequestT> {
  using R = agentrpc::TWVToOSTRAMigrationRequestT;
  static constexpr std::string_view name = "TWVToOSTRAMigrationRequestT";
  static constexpr auto fields = std::tuple{
      AGENTRPC_F(PrimaryVolume, "primaryVolume"), AGENTRPC_F(ShadowVolume, "shadowVolume"), AGENTRPC_F(Epoch, "epoch"),
      AGENTRPC_F(RunID, "lastRunID"), AGENTRPC_F(TierID, "tierid"), AGENTRPC_F(PolicyID, "policyid"),
      AGENTRPC_F(Schedule, "schedule")};
};

template <>
struct base::RecordInfo<agentrpc::OSTRA2agentPingEpochReq> {
  using R = agentrpc::OSTRA2agentPingEpochReq;
  static constexpr std::string_view name = "OSTRA2agentPingEpochReq";
  static constexpr auto fields = std::tuple{AGENTRPC_F(ShadowVol, "shadowVol"), AGENTRPC_F(Epoch, "epoch")};
};

template <>
struct base::RecordInfo<agentrpc::CBVRemove> {
  using R = agentrpc::CBVRemove;
  static constexpr std::string_view name = "CBVRemove";
  static constexpr auto fields = std::tuple{AGENTRPC_F(Volume, "volume")};
};

#undef AGENTRPC_F
