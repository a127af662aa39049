// Records of the cluster resource listing: the two listing documents as the cluster service writes
// them, and the entries the agents take from them.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/record.hpp"

namespace vfs {

// The raw type text of a resource ("pool", "Pool Resource", ...), kept as written.
struct ResType {
  // Filled from the element's inner XML, so markup inside the element stays in the text; the pool
  // filter searches this string.
  std::string Value;
};

// The outcome a listing carries beside its resources, in the same form for both documents.
struct Result {
  std::string Type;  // attribute "value"
  std::string Description;
};

// A resource in the configuration listing.
struct ResourceInfo {
  // The key that joins the two listings: a name taken from the management listing is looked up
  // among these by exact comparison.
  std::string Name;
  ResType ResourceType;
  std::string IpAddress;
  // GetCnFromDn takes the common name from the first comma-separated component of this.
  std::string DistinguishedName;
  std::string PoolName;
};

// A resource in the management listing.
struct ManageResourceInfo {
  std::string Name;
  ResType ResourceType;
  // Compared as exact text with "Running"; any other value counts as not running.
  std::string State;
  // Must equal GetServerName's result character for character for a running resource to count as
  // this node's.
  std::string Location;
  std::string Incarnation;
  // Decoded with the rest, but not carried over into ResourceToManageEntry.
  std::string Revision;
  std::string UpSince;
};

// The body of the configuration listing: its resources in document order, of every type, since the
// pool filter comes after decoding.
struct ListResources {
  std::vector<ResourceInfo> ResInfo;
  // The type is qualified because the member has the same name; a plain Result would change its
  // meaning inside the class.
  vfs::Result Result;
};

// Same shape as ListResources and the same element names, but its entries carry state and location
// instead of names in the directory.
struct ManageListResources {
  std::vector<ManageResourceInfo> ResInfo;
  vfs::Result Result;
};

// Root of the answer to kListConfigRequest; FetchListing decodes the whole reply into it.
struct ConfigData {
  ListResources ListClusterResources;
};

// Root of the answer to kListManageRequest, which GetResourcesToManageList filters.
struct ManageData {
  ManageListResources ListClusterResources;
};

// One pool resource of the configuration listing.
struct ResourceEntry {
  // GetResourceList fills these members by position, and all are strings, so a changed order would
  // still compile and put values in the wrong members.
  std::string Name;
  std::string DistinguishedName;
  std::string PoolName;
};

// One pool resource of the management listing; Location is the node that runs it.
struct ResourceToManageEntry {
  // Also filled by position, in GetResourcesToManageList; keep this order and the initializer
  // there in step.
  std::string Name;
  std::string State;
  std::string Location;
  std::string Incarnation;
  std::string UpSince;
};

// One entry to register or report: common name, distinguished name, resource name.
struct ResourceData {
  // Derived from Fdn: for "cn=pool1_srv,o=corp" there, this is "pool1_srv". The pair from
  // GetUniqueNameFromResourceName supplies both, in this order.
  std::string Cn;
  std::string Fdn;
  std::string Name;
};

}  // namespace vfs

template <>
struct base::RecordInfo<vfs::ResType> {
  static constexpr std::string_view name = "ResType";
  static constexpr std::string_view go_type = "vfs.ResType";
  static constexpr auto fields = std::tuple{base::field("Value", "Value", &vfs::ResType::Value)};
  // In Go's tag syntax, an empty name with the innerxml option takes the element's raw content
  // instead of a child element.
  static constexpr std::string_view xml_tags[] = {",innerxml"};
};

template <>
struct base::RecordInfo<vfs::Result> {
  static constexpr std::string_view name = "Result";
  static constexpr std::string_view go_type = "vfs.Result";
  static constexpr auto fields = std::tuple{base::field("Type", "Type", &vfs::Result::Type),
                                            base::field("Description", "Description", &vfs::Result::Description)};
  // One tag per entry of fields, in the same order: Type comes from an attribute, Description from
  // a child element.
  static constexpr std::string_view xml_tags[] = {"value,attr", "description"};
};

template <>
struct base::RecordInfo<vfs::ResourceInfo> {
  using R = vfs::ResourceInfo;
  static constexpr std::string_view name = "ResourceInfo";
  static constexpr std::string_view go_type = "vfs.ResourceInfo";
  static constexpr auto fields = std::tuple{
      base::field("Name", "Name", &R::Name),
      base::field("ResourceType", "ResourceType", &R::ResourceType),
      base::field("IpAddress", "IpAddress", &R::IpAddress),
      base::field("DistinguishedName", "DistinguishedName", &R::DistinguishedName),
      base::field("PoolName", "PoolName", &R::PoolName),
  };
  // Tags follow the order of fields, so a field added or moved above needs its tag at the same
  // place here.
  static constexpr std::string_view xml_tags[] = {"name", "resourceType", "ipAddress", "distinguishedName",
                                                  "poolName"};
};

template <>
struct base::RecordInfo<vfs::ManageResourceInfo> {
  using R = vfs::ManageResourceInfo;
  static constexpr std::string_view name = "ManageResourceInfo";
  static constexpr std::string_view go_type = "vfs.ManageResourceInfo";
  static constexpr auto fields = std::tuple{
      base::field("Name", "Name", &R::Name),
      base::field("ResourceType", "ResourceType", &R::ResourceType),
      base::field("State", "State", &R::State),
      base::field("Location", "Location", &R::Location),
      base::field("Incarnation", "Incarnation", &R::Incarnation),
      base::field("Revision", "Revision", &R::Revision),
      base::field("UpSince", "UpSince", &R::UpSince),
  };
  // Seven tags for the seven fields, by position: the sixth, "revision", belongs to Revision.
  static constexpr std::string_view xml_tags[] = {"name",        "resourceType", "state",  "location",
                                                  "incarnation", "revision",     "upSince"};
};

template <>
struct base::RecordInfo<vfs::ListResources> {
  static constexpr std::string_view name = "ListResources";
  static constexpr std::string_view go_type = "vfs.ListResources";
  static constexpr auto fields = std::tuple{base::field("ResInfo", "ResInfo", &vfs::ListResources::ResInfo),
                                            base::field("Result", "Result", &vfs::ListResources::Result)};
  // "resourceInfo" is a repeated element: each occurrence becomes one entry of the ResInfo vector.
  static constexpr std::string_view xml_tags[] = {"resourceInfo", "result"};
};

template <>
struct base::RecordInfo<vfs::ManageListResources> {
  static constexpr std::string_view name = "ManageListResources";
  static constexpr std::string_view go_type = "vfs.ManageListResources";
  static constexpr auto fields =
      std::tuple{base::field("ResInfo", "ResInfo", &vfs::ManageListResources::ResInfo),
                 base::field("Result", "Result", &vfs::ManageListResources::Result)};
  static constexpr std::string_view xml_tags[] = {"resourceInfo", "result"};
};

template <>
struct base::RecordInfo<vfs::ConfigData> {
  static constexpr std::string_view name = "ConfigData";
  static constexpr std::string_view go_type = "vfs.ConfigData";
  static constexpr auto fields =
      std::tuple{base::field("ListClusterResources", "ListClusterResources", &vfs::ConfigData::ListClusterResources)};
  // The name of the root element, the same one that encloses kListConfigRequest. Nested records
  // here have no such name, as their parent's tag names their element.
  static constexpr std::string_view xml_name = "clusterConfig";
  static constexpr std::string_view xml_tags[] = {"listClusterResources"};
};

template <>
struct base::RecordInfo<vfs::ManageData> {
  static constexpr std::string_view name = "ManageData";
  static constexpr std::string_view go_type = "vfs.ManageData";
  static constexpr auto fields =
      std::tuple{base::field("ListClusterResources", "ListClusterResources", &vfs::ManageData::ListClusterResources)};
  // Differs from ConfigData's root, which tells the two documents apart although both hold a
  // "listClusterResources" element.
  static constexpr std::string_view xml_name = "clusterManage";
  static constexpr std::string_view xml_tags[] = {"listClusterResources"};
};

// No XML tags here or in the two records below: these entries are built in code from decoded
// listings, not read from a document.
template <>
struct base::RecordInfo<vfs::ResourceEntry> {
  using R = vfs::ResourceEntry;
  static constexpr std::string_view name = "ResourceEntry";
  static constexpr std::string_view go_type = "vfs.ResourceEntry";
  static constexpr auto fields = std::tuple{
      base::field("Name", "Name", &R::Name),
      base::field("DistinguishedName", "DistinguishedName", &R::DistinguishedName),
      base::field("PoolName", "PoolName", &R::PoolName),
  };
};

// GetResourcesToRegister logs a list of these with "%+v", the Go format that shows field names
// along with values.
template <>
struct base::RecordInfo<vfs::ResourceToManageEntry> {
  using R = vfs::ResourceToManageEntry;
  static constexpr std::string_view name = "ResourceToManageEntry";
  static constexpr std::string_view go_type = "vfs.ResourceToManageEntry";
  static constexpr auto fields = std::tuple{
      base::field("Name", "Name", &R::Name),
      base::field("State", "State", &R::State),
      base::field("Location", "Location", &R::Location),
      base::field("Incarnation", "Incarnation", &R::Incarnation),
      base::field("UpSince", "UpSince", &R::UpSince),
  };
};

template <>
struct base::RecordInfo<vfs::ResourceData> {
  using R = vfs::ResourceData;
  static constexpr std::string_view name = "ResourceData";
  static constexpr std::string_view go_type = "vfs.ResourceData";
  // The second names are lower case here, unlike the other records of this file, where both names
  // are the same.
  static constexpr auto fields = std::tuple{
      base::field("Cn", "cn", &R::Cn),
      base::field("Fdn", "fdn", &R::Fdn),
      base::field("Name", "name", &R::Name),
  };
};
