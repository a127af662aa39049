// The cluster resource listing: which pool resources of the cluster run on this node, read from the
// cluster service's configuration and management listings. On a server outside a cluster (no
// management admin file) every listing is empty.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "vfs/records.hpp"

namespace vfs {

inline constexpr std::string_view kClusterConfigFile = "/admin/Vorlin/Cluster/ClusterConfig.cmd";
inline constexpr std::string_view kClusterManageFile = "/admin/Vorlin/Cluster/ClusterManage.cmd";
inline constexpr std::string_view kDirectoryConfigFile = "/etc/opt/vorlin/Grovex/conf/yrd.conf";

inline constexpr std::string_view kListConfigRequest = "<clusterConfig><listClusterResources/></clusterConfig>";
inline constexpr std::string_view kListManageRequest = "<clusterManage><listClusterResources/></clusterManage>";
inline constexpr std::string_view kListOp = "LISTVOL";

// The pool resources of the configuration listing, in document order.
base::Result<std::vector<ResourceEntry>> GetResourceList();

// The pool resources of the management listing (only those in state "Running" when running_only);
// empty without error when the management admin file does not exist.
base::Result<std::vector<ResourceToManageEntry>> GetResourcesToManageList(bool running_only);

// The common name and distinguished name of the first configured resource named name.
base::Result<std::pair<std::string, std::string>> GetUniqueNameFromResourceName(const std::string& name);

// This server's name from the directory configuration file; empty when it cannot be read or has no
// server-name line.
std::string GetServerName();
// The same, from the file at path.
std::string GetServerNameFromFile(const std::string& path);

// The text between the first and second "=" of the first component of dn ("cn=pool1_srv,o=corp"
// gives "pool1_srv"); empty without "=".
std::string GetCnFromDn(std::string_view dn);

// Appends the pool resources that run on this node (and, without running_only, those in any state
// but "Running" wherever they are) to list. 0 on success, -1 on failure (entries appended before
// the failure stay).
int GetResourcesToRegister(std::vector<ResourceData>& list, bool running_only);

}  // namespace vfs
