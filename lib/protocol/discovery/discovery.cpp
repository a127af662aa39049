// This server's identity (yrd.conf, its certificate), the credential tool, and the discovery entry.
#include "discovery/discovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <openssl/crypto.h>

#include "base/lines.hpp"
#include "runtime/runtime.hpp"
#include "base/stdlog.hpp"
#include "clog/clog.hpp"
#include "discovery/tls_trust.hpp"

namespace discovery {
namespace {

constexpr std::string_view kConfPrefix = "Failed to get server FDN from yrd.conf, ";

base::Error PathError(std::string_view op, const std::string& path, int errnum) {
  return base::NewTypedError(base::PathErrorText(op, path, errnum), "*fs.PathError");
}

// The values of one yrd.conf line, by the file's loose rules: a key only has to occur somewhere in the
// line, and values are taken untrimmed.
struct ConfValues {
  std::string name, context, tree;

  // The three tests are independent, and a later matching line replaces an earlier value. A
  // matching line without "=" changes nothing.
  void Take(std::string_view line) {
    if (line.find("yrd.server-name") != std::string_view::npos) {
      // The name is the second "="-separated piece: a second "=" ends it.
      std::size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        std::string_view rest = line.substr(eq + 1);
        // With "yrd.server-name=fs1=x" rest is "fs1=x" and the name fs1; without a second "=" the
        // find gives npos and all of rest is kept.
        name = std::string(rest.substr(0, rest.find('=')));
      }
    }
    if (line.find("yrd.server-context") != std::string_view::npos) {
      // Unlike the name, the context keeps any further "=", which it needs:
      // "yrd.server-context=OU=srv.O=corp" gives "OU=srv.O=corp".
      if (std::size_t eq = line.find('='); eq != std::string_view::npos) context = line.substr(eq + 1);
    }
    if (line.find("base.tree-name") != std::string_view::npos) {
      if (std::size_t eq = line.find('='); eq != std::string_view::npos) tree = line.substr(eq + 1);
    }
  }
};

}  // namespace

std::string_view SchemeFor(const char* nohttps) {
  if (nohttps != nullptr) {
    std::string_view v(nohttps);
    if (v == "true" || v == "TRUE") return "http://";
  }
  return "https://";
}

// Must succeed before GetFdnLdapFormat or GetHostName can, as both only report what is stored
// here. The two members are assigned after the last check, so a failure leaves them as they were.
base::Error Grovex::GetServerCxt() {
  const std::string& path = places_.yrd_conf;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::NewError(std::string(kConfPrefix) + "file open error = " +
                          PathError("open", path, errno)->Error());
  }
  ConfValues values;
  base::Error err = base::ScanLines(fd, path, [&values](std::string_view line) {
    values.Take(line);
    return true;
  });
  ::close(fd);
  if (err) return base::NewError(std::string(kConfPrefix) + "error while reading file = " + err->Error());
  if (values.name.empty() || values.context.empty() || values.tree.empty()) {
    return base::NewError(std::string(kConfPrefix) +
                          "unable to find server-name, server-context, and tree-name (one or more)");
  }
  ServerHostName = values.name;
  // Name fs1, context OU=srv.O=corp and tree TREE1 give .CN=fs1.OU=srv.O=corp.T=TREE1. and the
  // closing dot is needed, because SplitFDN emits a component only when it meets the dot after it.
  ServerFDN = ".CN=" + values.name + "." + values.context + ".T=" + values.tree + ".";
  return nullptr;
}

std::vector<std::string> SplitFDN(std::string_view fdn) {
  std::vector<std::string> parts;
  std::size_t start = 1;  // past the leading dot
  for (std::size_t i = 1; i < fdn.size(); ++i) {
    if (fdn[i] != '.') continue;
    // A dot after one backslash belongs to the component, while in "a\\.b" the backslash is itself
    // escaped and the dot separates. The loop starts at 1, so looking back one character is always
    // in range.
    bool escaped = fdn[i - 1] == '\\' && !(i >= 2 && fdn[i - 2] == '\\');
    if (escaped) continue;
    parts.emplace_back(fdn.substr(start, i - start));
    start = i + 1;
  }
  // A lone component is kept, so ".CN=fs1." still gives CN=fs1.
  if (parts.size() >= 2) parts.pop_back();  // the tree component
  return parts;
}

base::Result<std::string> Grovex::GetFdnLdapFormat() {
  if (ServerFDN.empty()) return base::NewError("FDN is empty");
  std::string dn;
  // The dotted form already runs from the object outwards, as an LDAP DN does, so the parts are
  // joined in order: CN=fs1,OU=srv,O=corp.
  for (const std::string& part : SplitFDN(ServerFDN)) {
    if (!dn.empty()) dn += ',';
    dn += part;
  }
  return dn;
}

base::Result<std::string> Grovex::GetHostName() {
  if (ServerHostName.empty()) return base::NewError("Host name is empty");
  return ServerHostName;
}

std::string GetServerName(const std::string& path) {
  // The reason for a failure is dropped here; callers see only an empty name.
  auto name = detail::ServerCertCommonName(path);
  return name.ok() ? *name : std::string();
}

base::Result<std::string> RunBin(const std::string& program, const std::vector<std::string>& args,
                                 runtime::Runtime& rt, std::chrono::milliseconds deadline) {
  runtime::ProcessSpec job;
  job.program = program;
  job.args = args;
  job.output = runtime::ProcessSpec::kStdoutOnly;
  job.deadline = deadline;
  runtime::ProcessResult ran = rt.RunProcess(job);
  if (ran.start_error) return ran.start_error;
  // Stands unless a line is found below, so a tool that prints nothing gives this error whatever
  // its exit status.
  base::Result<std::string> result = base::NewError("String not found");
  // Output from a killed run is not looked at, even if a line had arrived. A bound of 30000 ms is
  // reported as "30s", one of 1500 ms as "1500ms".
  if (ran.timed_out) {
    std::string bound = deadline.count() % 1000 == 0 ? std::to_string(deadline.count() / 1000) + "s"
                                                      : std::to_string(deadline.count()) + "ms";
    clog::Errorf("Credential tool %s did not finish within %s and was killed", program, bound);
    result = base::NewError(program + ": did not finish within " + bound);
  } else {
    // A first line must fit in the first 64 KiB; the runner has kept at most its own cap of the rest.
    std::string_view rest = std::string_view(ran.out).substr(0, kCredToolOutputCap);
    std::string_view line;
    // False when the cap cut the output, so that a line still unfinished at the cut is not
    // mistaken for a complete last line.
    bool whole = ran.out.size() <= kCredToolOutputCap;
    if (base::NextLine(rest, whole, line) == base::LineStep::kLine) result = std::string(line);
  }
  // The tool prints secrets: leave no copy of its output behind.
  OPENSSL_cleanse(ran.out.data(), ran.out.size());
  return result;
}

base::Result<std::shared_ptr<OstraInfo>> DiscoveryMyOSTRA(const std::string& address, ServerInfo& source,
                                                           std::shared_ptr<OstraInfo> record,
                                                           const std::string& server_cert) {
  if (!record) record = std::make_shared<OstraInfo>();
  // Held through the file reads and the directory exchanges, so readers of the record wait for the
  // whole attempt. The caller must not already hold this lock, as the mutex is not recursive.
  std::unique_lock lock(*record);
  record->ConfigServers.clear();
  // Comes first because Grovex builds the DN from what this call stores. It is needed even when
  // address is given, since the record's DN comes from it.
  if (base::Error err = source.GetServerCxt()) return err;
  auto fdn = source.GetFdnLdapFormat();
  if (!fdn.ok()) return fdn.error();
  std::vector<std::string> servers;
  if (!address.empty()) {
    servers.push_back(address);
  } else {
    // Reached only without a given address, so a configured one avoids the directory altogether.
    auto info = source.GetOSTRAinfo();
    if (!info.ok()) return info.error();
    servers = std::move(info->ConfigServers);
  }
  // Nothing from here on returns an error, so the fields change together. ServerName may still
  // become empty, because an unreadable certificate does not fail discovery.
  record->ConfigServers.insert(record->ConfigServers.end(), servers.begin(), servers.end());
  record->Fdn = std::move(*fdn);
  record->ServerName = GetServerName(server_cert);
  return record;
}

}  // namespace discovery
