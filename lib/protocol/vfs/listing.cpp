// The configuration and management listings and the selection of this node's resources.
#include <sys/stat.h>

#include <cerrno>

#include "clog/clog.hpp"
#include "manage/klx.hpp"
#include "manage/xml_decode.hpp"
#include "vfs/vfs.hpp"

namespace vfs {
namespace {

// Puts the same module and operation on each log line of this file; called without an argument,
// the status is a null error, for lines that report no failure.
clog::LogFields ListLog(base::Error status = nullptr) {
  return clog::LogFields{std::string(manage::kLogModule), std::string(kListOp), std::move(status)};
}

// A case-sensitive search of the raw type text, so "pool" may stand anywhere in it, whatever
// surrounds it.
bool IsPool(const ResType& t) { return t.Value.find("pool") != std::string::npos; }

// One listing exchange over path, decoded into Doc.
template <class Doc>
base::Result<Doc> FetchListing(std::string_view path, std::string_view request) {
  auto reply = manage::DoKLXRequest(std::string(path), kListOp, request);
  // A failure is logged here as well as returned, so callers that log it again add further lines
  // for the same error.
  if (!reply) {
    ListLog(reply.error()).Errorf("Error in get resource list, error processing klx request: %s", reply.error());
    return reply.error();
  }
  Doc doc;
  if (base::Error e = manage::xml::Decode(*reply, doc)) {
    ListLog(e).Errorf("Error in get resource list, error decoding xml response: %s", e);
    return e;
  }
  return doc;
}

}  // namespace

base::Result<std::vector<ResourceEntry>> GetResourceList() {
  auto doc = FetchListing<ConfigData>(kClusterConfigFile, kListConfigRequest);
  if (!doc) return doc.error();
  std::vector<ResourceEntry> out;
  for (const ResourceInfo& r : doc->ListClusterResources.ResInfo)
    if (IsPool(r.ResourceType)) out.push_back(ResourceEntry{r.Name, r.DistinguishedName, r.PoolName});
  return out;
}

base::Result<std::vector<ResourceToManageEntry>> GetResourcesToManageList(bool running_only) {
  const std::string path(kClusterManageFile);
  struct stat st{};
  // A missing file alone means no cluster. After another stat failure, such as EACCES, the
  // exchange is still tried and decides the result.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    ListLog().Debugf("%s not found, server doesn't appear to be a cluster environment", path);
    return std::vector<ResourceToManageEntry>{};
  }
  auto doc = FetchListing<ManageData>(path, kListManageRequest);
  if (!doc) return doc.error();
  std::vector<ResourceToManageEntry> out;
  for (const ManageResourceInfo& r : doc->ListClusterResources.ResInfo) {
    if (!IsPool(r.ResourceType) || (running_only && r.State != "Running")) continue;
    out.push_back(ResourceToManageEntry{r.Name, r.State, r.Location, r.Incarnation, r.UpSince});
  }
  return out;
}

base::Result<std::pair<std::string, std::string>> GetUniqueNameFromResourceName(const std::string& name) {
  // Asked afresh every time: resources move between nodes.
  auto list = GetResourceList();
  if (!list) {
    ListLog(list.error()).Errorf("Failed to get resource list, error = %s", list.error());
    return list.error();
  }
  // The list holds pools alone, so a resource of another type is not found even when its name
  // matches.
  for (const ResourceEntry& e : *list)
    if (e.Name == name) return std::pair{GetCnFromDn(e.DistinguishedName), e.DistinguishedName};
  return base::NewTypedError("Could not find resource in cluster", "*errors.errorString");
}

std::string GetCnFromDn(std::string_view dn) {
  // Without a comma, find gives npos and substr keeps the whole text. The key before "=" is not
  // checked: "ou=web,o=corp" gives "web", and "cn=a=b" gives "a".
  std::string_view first = dn.substr(0, dn.find(','));
  std::size_t eq = first.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view rest = first.substr(eq + 1);
  return std::string(rest.substr(0, rest.find('=')));
}

int GetResourcesToRegister(std::vector<ResourceData>& list, bool running_only) {
  auto to_manage = GetResourcesToManageList(running_only);
  if (!to_manage) {
    ListLog(to_manage.error()).Errorf("Failed to get resource list, error = %s", to_manage.error());
    return -1;
  }
  const std::string server = GetServerName();
  ListLog().Infof("Resources to manage = %+v and server is %s", *to_manage, server);
  for (const ResourceToManageEntry& e : *to_manage) {
    // With server "n1", a resource "Running" on "n2" is skipped, while one "Offline" passes
    // whatever its Location.
    if (e.State == "Running" && e.Location != server) continue;  // running on another node
    // Each lookup fetches the configuration listing again: three resources that get this far cost
    // three exchanges besides the management one. A name not found there ends the whole call with
    // -1.
    auto names = GetUniqueNameFromResourceName(e.Name);
    if (!names) {
      ListLog(names.error()).Errorf("Failed to get resource list, error = %s", names.error());
      return -1;
    }
    list.push_back(ResourceData{names->first, names->second, e.Name});
  }
  ListLog().Infof("Resources to register = %+v", list);
  return 0;
}

}  // namespace vfs
