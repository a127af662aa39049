// Finding OSTRA through the directory: this server's name and context from the local directory
// configuration file, then the "ostrahost-info" attribute on the server's own directory object or the
// nearest container above it, read over LDAP (TLS on 636, else StartTLS on 389) with the proxy
// credentials the host's credential tool prints.
//
// Discovery blocks the calling thread (never an event-loop thread): the directory exchanges run as
// coroutines on the program's runtime while the caller waits for each, and the credential tool runs
// through the runtime's process runner. Every step is bounded: each directory exchange (dial, TLS
// handshake, StartTLS, bind, each search, the unbind) by Places::timeout on the runtime's sleeper,
// which a stop also ends; the credential tool by Places::cred_tool_timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"
#include "base/result.hpp"

namespace runtime {
class Runtime;
}

namespace discovery {

inline constexpr std::string_view kYrdConfPath = "/etc/opt/vorlin/Grovex/conf/yrd.conf";
inline constexpr std::string_view kServerCertPath = "/etc/ssl/servercerts/servercert.pem";
inline constexpr std::string_view kCertDir = "/etc/opt/vorlin/certs/";
inline constexpr std::string_view kCredTool = "/opt/vorlin/credkeep/bin/ck_fetch_bind_cred";
inline constexpr std::uint16_t kLdapsPort = 636;
inline constexpr std::uint16_t kLdapPort = 389;
inline constexpr std::string_view kSearchFilter =
    "(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=ZRPServer))";
inline constexpr std::string_view kOstraAttribute = "ostrahost-info";
// The bound on each directory exchange, and on each run of the credential tool.
inline constexpr std::chrono::milliseconds kDirectoryTimeout{60000};
inline constexpr std::chrono::milliseconds kCredToolTimeout{30000};
// Only the first line of the tool's output is taken, within the first 64 KiB.
inline constexpr std::size_t kCredToolOutputCap = 64 * 1024;

// The scheme of the requests to OSTRA for one value of OSTRA_NOHTTPS (null: unset): "http://" when it
// is exactly "true" or "TRUE", else "https://". The program reads the variable once, at start.
std::string_view SchemeFor(const char* nohttps);

// The discovered server record, kept by the agent for its whole life. Lock it (std::unique_lock for
// writing, std::shared_lock for reading) around every access: discovery fills it under the write lock.
struct OstraInfo {
  std::vector<std::string> ConfigServers;  // OSTRA's configuration servers, host or host:port
  std::string ServerName;                  // this server's DNS name (its certificate's common name)
  std::string Fdn;                         // this server's DN in LDAP form: CN=fs1,OU=srv,O=corp

  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }
  void lock_shared() const { mu_.lock_shared(); }
  void unlock_shared() const { mu_.unlock_shared(); }
  bool try_lock_shared() const { return mu_.try_lock_shared(); }

 private:
  mutable std::shared_mutex mu_;
};

// The JSON value of the directory attribute.
struct GrovexCxtOstraInfo {
  std::vector<std::string> ConfigServers;
};

// Opens a TCP connection to host:port and returns its descriptor (the caller owns it), or the error.
using DialFunc = std::function<base::Result<int>(const std::string& host, std::uint16_t port)>;

// The programs' dialer (net::Dial, bounded by `timeout`) waited for on the calling thread: the
// connected descriptor (in blocking mode), which the caller owns. For stand-in dials.
base::Result<int> DialFd(runtime::Runtime& rt, const std::string& host, std::uint16_t port,
                         std::chrono::milliseconds timeout);

// Where discovery finds its files, its credential tool and the directory, and its bounds. The
// defaults are the fixed ones the agents use. The directory client always runs on `runtime` (without
// one the directory cannot be reached); the runtime also dials the directory unless `dial` stands in
// for it, and its process runner runs the tool.
struct Places {
  std::string yrd_conf{kYrdConfPath};
  std::string server_cert{kServerCertPath};
  std::string cert_dir{kCertDir};  // entries are read as cert_dir + name, so it ends with "/"
  std::string cred_tool{kCredTool};
  std::uint16_t ldaps_port = kLdapsPort;
  std::uint16_t ldap_port = kLdapPort;
  runtime::Runtime* runtime = nullptr;
  DialFunc dial;      // empty: net::Dial on `runtime`, bounded by `timeout`
  std::chrono::milliseconds timeout = kDirectoryTimeout;            // each directory exchange
  std::chrono::milliseconds cred_tool_timeout = kCredToolTimeout;  // each run of the tool
};

// A source of this server's identity and of OSTRA's configuration servers.
class ServerInfo {
 public:
  virtual ~ServerInfo() = default;
  virtual base::Result<GrovexCxtOstraInfo> GetOSTRAinfo() = 0;
  virtual base::Result<std::string> GetFdnLdapFormat() = 0;
  virtual base::Result<std::string> GetHostName() = 0;
  virtual base::Error GetServerCxt() = 0;
};

// The directory-backed source. Made fresh for each discovery attempt and filled by GetServerCxt.
class Grovex : public ServerInfo {
 public:
  Grovex() = default;
  explicit Grovex(Places places) : places_(std::move(places)) {}

  std::string ServerFDN;           // dotted form: .CN=fs1.OU=srv.O=corp.T=TREE1.
  std::string ServerHostName;      // from yrd.conf; also the host the directory is reached at
  GrovexCxtOstraInfo OstraInfo;    // the value last found in the directory

  base::Result<GrovexCxtOstraInfo> GetOSTRAinfo() override;
  base::Result<std::string> GetFdnLdapFormat() override;
  base::Result<std::string> GetHostName() override;
  base::Error GetServerCxt() override;

  const Places& places() const { return places_; }

 private:
  Places places_;
};

// The components of a dotted FDN without the tree component: .CN=fs1.OU=srv.O=corp.T=TREE1. gives
// CN=fs1, OU=srv, O=corp. "\." stays inside a component; "\\." separates. Escapes are kept as written.
std::vector<std::string> SplitFDN(std::string_view fdn);

// The subject common name of the first certificate in the file; empty when it cannot be read or
// parsed. Never fails.
std::string GetServerName(const std::string& path = std::string(kServerCertPath));

// The first line of the program's standard output (without its line end), or "String not found" when
// it prints none within its first 64 KiB, or the start error. The exit status is not examined. The
// program runs through `rt`'s process runner, the calling thread waiting; one that has not ended within
// `deadline` is killed and its run fails (logged).
base::Result<std::string> RunBin(const std::string& program, const std::vector<std::string>& args,
                                 runtime::Runtime& rt, std::chrono::milliseconds deadline = kCredToolTimeout);

// An open directory connection; closed (unbound) when the last owner lets go.
class LdapConn;
using LdapConnPtr = std::shared_ptr<LdapConn>;

// LDAP over TLS to host:ldaps_port, trusting exactly the certificate directory and expecting the
// server certificate's common name on the directory's certificate.
base::Result<LdapConnPtr> GetSecureLdapConnection(const std::string& host, const Places& places = {});

// One base-object search at base_dn for the attribute; its first value, or an error.
base::Result<std::string> Search(LdapConn& conn, const std::string& base_dn);

// Fills `record` (a new one when null) under its write lock: the configuration servers (just `address`
// when it is not empty, else the directory's list), this server's LDAP-form DN and DNS name. On
// failure the record's server list is left empty and its other fields unchanged.
base::Result<std::shared_ptr<OstraInfo>> DiscoveryMyOSTRA(
    const std::string& address, ServerInfo& source, std::shared_ptr<OstraInfo> record = nullptr,
    const std::string& server_cert = std::string(kServerCertPath));

}  // namespace discovery

template <>
struct base::RecordInfo<discovery::GrovexCxtOstraInfo> {
  static constexpr std::string_view name = "GrovexCxtOstraInfo";
  static constexpr auto fields =
      std::tuple{base::field("ConfigServers", "configServers", &discovery::GrovexCxtOstraInfo::ConfigServers)};
};
