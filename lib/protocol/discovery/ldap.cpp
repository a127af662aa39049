// The directory side of discovery, on our own LDAP client (ldap_client.hpp) run on the program's
// runtime: the caller's thread waits for each exchange, which the runtime's sleeper bounds.
//
// The directory's certificate is checked against this server's certificate's common name, whatever
// host was dialled, with the trust set of the certificate directory and nothing else.
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/json.hpp"
#include "base/peer_text.hpp"
#include "clog/clog.hpp"
#include "discovery/discovery.hpp"
#include "discovery/ldap_client.hpp"
#include "discovery/ldap_proto.hpp"
#include "discovery/tls_trust.hpp"
#include "runtime/runtime.hpp"
#include "tls/certs.hpp"
#include "tls/context.hpp"

namespace discovery {

namespace asio = boost::asio;
using asio::ip::tcp;

// One session's exchanges, each run on the session's strand while the calling thread waits.
class LdapConn {
 public:
  LdapConn(runtime::Runtime& rt, asio::strand<asio::any_io_executor> strand, std::unique_ptr<ldap::Session> session)
      : rt_(rt), strand_(std::move(strand)), session_(std::move(session)) {}
  LdapConn(const LdapConn&) = delete;
  LdapConn& operator=(const LdapConn&) = delete;

  ~LdapConn() {
    // After the runtime has stopped nothing would run the unbind: the socket is just closed.
    if (rt_.stopping()) return;
    try {
      rt_.Block(asio::co_spawn(strand_, session_->Unbind(), asio::use_awaitable));
    } catch (...) {
    }
  }

  // Each exchange, waited for; once the program is stopping none is started (the loop may be gone).
  base::Error Run(asio::awaitable<base::Error> op) {
    if (rt_.stopping()) return base::NewError("ldap: stopped");
    return rt_.Block(asio::co_spawn(strand_, std::move(op), asio::use_awaitable));
  }

  ldap::Session& session() { return *session_; }

 private:
  runtime::Runtime& rt_;
  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<ldap::Session> session_;
};

namespace {

struct TlsSettings {
  std::shared_ptr<SSL_CTX> ctx;  // trusts exactly the certificate directory's set
  std::string expected_name;     // what the directory's certificate must name
};

base::Result<TlsSettings> LoadTlsSettings(const Places& places) {
  tls::TrustDirEvents events;
  events.skipped = [](const std::string& path, const std::string& why) {
    clog::Errorf("Skipping %s in the certificate directory: %s, not a regular file", path, why);
  };
  auto roots = tls::LoadTrustDir(places.cert_dir, events);
  if (!roots.ok()) return roots.error();
  auto cn = detail::ServerCertCommonName(places.server_cert);
  if (!cn.ok()) return cn.error();
  if (cn->empty()) return base::NewError("server certificate " + places.server_cert + " has no common name");
  tls::ClientSettings settings;
  settings.roots = std::move(*roots);
  auto ctx = tls::NewClientContext(settings);
  if (!ctx.ok()) return ctx.error();
  return TlsSettings{std::shared_ptr<SSL_CTX>(ctx->release(), SSL_CTX_free), std::move(*cn)};
}

ldap::SessionOptions Options(const Places& places, const std::string& host, std::uint16_t port) {
  return {&places.runtime->sleeper(), places.timeout, host + ":" + std::to_string(port)};
}

// A connected socket to host:port: the stand-in dial's descriptor, or the runtime's own dial.
base::Result<tcp::socket> Dial(const Places& places, const std::string& host, std::uint16_t port) {
  if (places.runtime == nullptr) {
    return base::NewError("dial tcp " + host + ":" + std::to_string(port) + ": no runtime to dial with");
  }
  runtime::Runtime& rt = *places.runtime;
  if (places.dial) {
    auto fd = places.dial(host, port);
    if (!fd.ok()) return fd.error();
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(*fd);
      return base::NewError("dial tcp " + host + ":" + std::to_string(port) + ": not a socket");
    }
    boost::system::error_code ec;
    tcp::socket socket(rt.executor());
    socket.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
    if (ec) {
      ::close(*fd);
      return base::NewError("dial tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
    }
    return socket;
  }
  std::optional<tcp::socket> socket;
  if (rt.stopping()) return base::NewError("dial tcp " + host + ":" + std::to_string(port) + ": stopped");
  auto strand = asio::make_strand(rt.executor());
  base::Error err = rt.Block(asio::co_spawn(strand, ldap::Dial(host, port, Options(places, host, port), socket),
                                            asio::use_awaitable));
  if (err) return err;
  return std::move(*socket);
}

// Brings the connected socket up to TLS: at once for LDAPS, through StartTLS otherwise.
base::Result<LdapConnPtr> OpenTls(const Places& places, tcp::socket socket, const TlsSettings& tls,
                                  const std::string& host, std::uint16_t port, bool starttls) {
  runtime::Runtime& rt = *places.runtime;
  auto session = std::make_unique<ldap::Session>(std::move(socket), tls.ctx, tls.expected_name,
                                                 Options(places, host, port));
  ldap::Session& s = *session;
  auto conn = std::make_shared<LdapConn>(rt, asio::make_strand(rt.executor()), std::move(session));
  if (base::Error err = conn->Run(s.Open(starttls))) return err;
  return conn;
}

void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace

base::Result<LdapConnPtr> GetSecureLdapConnection(const std::string& host, const Places& places) {
  auto tls = LoadTlsSettings(places);
  if (!tls.ok()) return tls.error();
  auto socket = Dial(places, host, places.ldaps_port);
  if (!socket.ok()) return socket.error();
  return OpenTls(places, std::move(*socket), *tls, host, places.ldaps_port, false);
}

base::Result<std::string> Search(LdapConn& conn, const std::string& base_dn) {
  std::optional<std::string> value;
  if (base::Error err = conn.Run(conn.session().Search(base_dn, kSearchFilter, kOstraAttribute, value))) return err;
  if (value) return std::move(*value);
  return base::NewError("Updated entry " + std::string(kOstraAttribute) + " not found\n");
}

base::Result<GrovexCxtOstraInfo> Grovex::GetOSTRAinfo() {
  auto secure = GetSecureLdapConnection(ServerHostName, places_);
  LdapConnPtr conn;
  if (secure.ok()) {
    conn = std::move(*secure);
  } else {
    clog::Infof("Directory over TLS on %s:%d failed (%v); trying StartTLS on port %d", ServerHostName,
                static_cast<long long>(places_.ldaps_port), secure.error(), static_cast<long long>(places_.ldap_port));
    auto socket = Dial(places_, ServerHostName, places_.ldap_port);
    if (!socket.ok()) return base::NewError("Grovex ldap connection failed");
    auto tls = LoadTlsSettings(places_);
    if (!tls.ok()) return tls.error();
    auto upgraded = OpenTls(places_, std::move(*socket), *tls, ServerHostName, places_.ldap_port, true);
    if (!upgraded.ok()) return upgraded.error();
    conn = std::move(*upgraded);
  }

  // The proxy credentials live only as long as the bind needs them.
  if (places_.runtime == nullptr) return base::NewError("RunBin: no process runner");
  runtime::Runtime& rt = *places_.runtime;
  auto user = RunBin(places_.cred_tool, {"username"}, rt, places_.cred_tool_timeout);
  if (!user.ok()) return user.error();
  auto password = RunBin(places_.cred_tool, {"password"}, rt, places_.cred_tool_timeout);
  if (!password.ok()) {
    Wipe(*user);
    return password.error();
  }
  base::Error bind_error = conn->Run(conn->session().Bind(*user, *password));
  Wipe(*user);
  Wipe(*password);
  if (bind_error) return bind_error;

  std::vector<std::string> parts = SplitFDN(ServerFDN);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string base_dn;
    for (std::size_t j = i; j < parts.size(); ++j) {
      if (j > i) base_dn += ',';
      base_dn += parts[j];
    }
    auto value = Search(*conn, base_dn);
    if (!value.ok()) {
      // A connection that is gone, or a value past the cap, would fail every level above alike.
      if (conn->session().broken() || conn->session().value_refused()) return value.error();
      continue;  // nothing here: one container up
    }
    GrovexCxtOstraInfo info;
    // The attribute holds one JSON document: anything after it is an error.
    if (base::Error err = base::JsonUnmarshal(*value, info)) return err;
    OstraInfo = info;
    return info;
  }
  return base::NewError("ostrainfo not found");
}

}  // namespace discovery
