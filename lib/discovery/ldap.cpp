// The directory side of discovery, on libldap.
//
// libldap checks a directory certificate against the host of the URL it was opened with. We want the
// check against this server's certificate's common name, whatever host was dialled, so we connect the
// socket ourselves and hand it to ldap_init_fd with a URL naming the expected name.
#include <ldap.h>
#include <openldap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <openssl/crypto.h>

#include "base/json.hpp"
#include "base/stdlog.hpp"
#include "discovery/discovery.hpp"
#include "discovery/tls_trust.hpp"
#include "runtime/runtime.hpp"

namespace discovery {

class LdapConn {
 public:
  explicit LdapConn(LDAP* ld) : ld_(ld) {}
  LdapConn(const LdapConn&) = delete;
  LdapConn& operator=(const LdapConn&) = delete;
  ~LdapConn() { ldap_unbind_ext_s(ld_, nullptr, nullptr); }  // also closes the socket

  LDAP* get() const { return ld_; }

 private:
  LDAP* ld_;
};

namespace {

// Bounds a connect, a TLS handshake and each directory answer, so a directory that stops answering
// cannot hold an agent's start-up for ever. It is not sent to the directory as a search time limit.
constexpr std::chrono::seconds kNetworkTimeout{60};

// The text of a libldap failure on `ld` (null when there is no handle yet), with the server's or the
// library's diagnostic when there is one.
base::Error LdapError(LDAP* ld, int rc, std::string_view what) {
  std::string text = "ldap: " + std::string(what) + ": " + ldap_err2string(rc) + " (" + std::to_string(rc) + ")";
  char* diag = nullptr;
  if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS &&
      diag != nullptr) {
    if (*diag != '\0') text += std::string(": ") + diag;
    ldap_memfree(diag);
  }
  return base::NewError(std::move(text));
}

struct TlsSettings {
  std::string ca_bundle;      // PEM text of the trusted CAs
  std::string expected_name;  // what the directory's certificate must name
};

base::Result<TlsSettings> LoadTlsSettings(const Places& places) {
  auto bundle = detail::TrustedCaBundle(places.cert_dir);
  if (!bundle.ok()) return bundle.error();
  auto cn = detail::ServerCertCommonName(places.server_cert);
  if (!cn.ok()) return cn.error();
  if (cn->empty()) return base::NewError("server certificate " + places.server_cert + " has no common name");
  return TlsSettings{std::move(*bundle), std::move(*cn)};
}

base::Result<int> Dial(const Places& places, const std::string& host, std::uint16_t port) {
  if (places.dial) return places.dial(host, port);
  if (places.runtime == nullptr) {
    return base::NewError("dial tcp " + host + ":" + std::to_string(port) + ": no runtime to dial with");
  }
  return DialFd(*places.runtime, host, port, std::chrono::milliseconds(kNetworkTimeout));
}

ProcessRunner Runner(const Places& places) {
  if (places.run || places.runtime == nullptr) return places.run;
  return [rt = places.runtime](const base::ProcessSpec& job) { return rt->RunProcess(job); };
}

template <class T>
base::Error SetOption(LDAP* ld, int option, const T* value, std::string_view name) {
  if (ldap_set_option(ld, option, value) != LDAP_OPT_SUCCESS) {
    return base::NewError("ldap: cannot set " + std::string(name));
  }
  return nullptr;
}

// Trust exactly the CA bundle, demand a certificate, TLS 1.2 to 1.3 and no client certificate, then
// build the handle's own TLS context (last, so it sees every option). The handle starts from the
// host's ldap.conf defaults, which may name the system CA store: each of those is overridden here.
base::Error ConfigureTls(LDAP* ld, const TlsSettings& tls) {
  // libldap reads CAs only from files: the bundle goes through an anonymous in-memory file.
  int mfd = ::memfd_create("vorlin-directory-cas", MFD_CLOEXEC);
  if (mfd < 0) return base::NewError("memfd_create: " + base::ErrnoText(errno));
  std::size_t off = 0;
  while (off < tls.ca_bundle.size()) {
    ssize_t n = ::write(mfd, tls.ca_bundle.data() + off, tls.ca_bundle.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(mfd);
      return base::NewError("write CA bundle: " + base::ErrnoText(e));
    }
    off += static_cast<std::size_t>(n);
  }
  std::string ca_path = "/proc/self/fd/" + std::to_string(mfd);

  const int demand = LDAP_OPT_X_TLS_DEMAND;
  const int tls_min = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  const int tls_max = LDAP_OPT_X_TLS_PROTOCOL_TLS1_3;
  const int new_client_ctx = 0;
  base::Error err;
  if (!err) err = SetOption(ld, LDAP_OPT_X_TLS_CACERTFILE, ca_path.c_str(), "the trusted CAs");
  if (!err) err = SetOption<char>(ld, LDAP_OPT_X_TLS_CACERTDIR, nullptr, "the CA directory");
  if (!err) err = SetOption<char>(ld, LDAP_OPT_X_TLS_CERTFILE, nullptr, "the client certificate");
  if (!err) err = SetOption<char>(ld, LDAP_OPT_X_TLS_KEYFILE, nullptr, "the client key");
  if (!err) err = SetOption(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand, "certificate checking");
  if (!err) err = SetOption(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls_min, "the lowest TLS version");
  if (!err) err = SetOption(ld, LDAP_OPT_X_TLS_PROTOCOL_MAX, &tls_max, "the highest TLS version");
  if (!err) {
    // The GnuTLS build ignores the version options: its priority string carries them instead.
    char* package = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_X_TLS_PACKAGE, &package) == LDAP_OPT_SUCCESS && package != nullptr) {
      if (std::strcmp(package, "GnuTLS") == 0) {
        err = SetOption(ld, LDAP_OPT_X_TLS_CIPHER_SUITE, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2",
                        "the TLS versions");
      }
      ldap_memfree(package);
    }
  }
  if (!err) {
    int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &new_client_ctx);
    if (rc != LDAP_OPT_SUCCESS) err = LdapError(ld, rc, "cannot build the TLS context");
  }
  ::close(mfd);
  return err;
}

// Takes the connected socket `fd` (closed on failure) and brings it up to TLS: right away for
// LDAPS, through StartTLS otherwise.
base::Result<LdapConnPtr> OpenTls(int fd, const TlsSettings& tls, std::uint16_t port, bool ldaps) {
  std::string url = std::string(ldaps ? "ldaps://" : "ldap://") + tls.expected_name + ":" + std::to_string(port);
  LDAP* raw = nullptr;
  int rc = ldap_init_fd(fd, LDAP_PROTO_TCP, url.c_str(), &raw);
  if (rc != LDAP_SUCCESS) {
    ::close(fd);
    return LdapError(nullptr, rc, "cannot open " + url);
  }
  auto conn = std::make_shared<LdapConn>(raw);
  const int v3 = LDAP_VERSION3;
  const int never = LDAP_DEREF_NEVER;
  const timeval timeout{kNetworkTimeout.count(), 0};
  base::Error err;
  if (!err) err = SetOption(raw, LDAP_OPT_PROTOCOL_VERSION, &v3, "the protocol version");
  if (!err) err = SetOption(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF, "referral chasing");
  if (!err) err = SetOption(raw, LDAP_OPT_DEREF, &never, "alias dereferencing");
  if (!err) err = SetOption(raw, LDAP_OPT_NETWORK_TIMEOUT, &timeout, "the network timeout");
  if (!err) err = SetOption(raw, LDAP_OPT_TIMEOUT, &timeout, "the answer timeout");
  if (!err) err = ConfigureTls(raw, tls);
  if (err) return err;
  rc = ldaps ? ldap_install_tls(raw) : ldap_start_tls_s(raw, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return LdapError(raw, rc, ldaps ? "TLS handshake" : "StartTLS");
  return conn;
}

void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace

base::Result<LdapConnPtr> GetSecureLdapConnection(const std::string& host, const Places& places) {
  auto tls = LoadTlsSettings(places);
  if (!tls.ok()) return tls.error();
  auto fd = Dial(places, host, places.ldaps_port);
  if (!fd.ok()) return fd.error();
  return OpenTls(*fd, *tls, places.ldaps_port, true);
}

base::Result<std::string> Search(LdapConn& conn, const std::string& base_dn) {
  std::string filter(kSearchFilter);
  std::string attr(kOstraAttribute);
  char* attrs[] = {attr.data(), nullptr};
  LDAPMessage* res = nullptr;
  int rc = ldap_search_ext_s(conn.get(), base_dn.c_str(), LDAP_SCOPE_BASE, filter.c_str(), attrs, 0, nullptr,
                             nullptr, nullptr, LDAP_NO_LIMIT, &res);
  std::unique_ptr<LDAPMessage, decltype(&ldap_msgfree)> hold(res, ldap_msgfree);
  if (rc != LDAP_SUCCESS) return LdapError(conn.get(), rc, "search " + base_dn);
  if (LDAPMessage* entry = ldap_first_entry(conn.get(), res)) {
    BerElement* ber = nullptr;
    char* name = ldap_first_attribute(conn.get(), entry, &ber);
    std::optional<std::string> value;
    if (name != nullptr) {
      if (berval** vals = ldap_get_values_len(conn.get(), entry, name)) {
        if (vals[0] != nullptr) value.emplace(vals[0]->bv_val, vals[0]->bv_len);
        ldap_value_free_len(vals);
      }
      ldap_memfree(name);
    }
    if (ber != nullptr) ber_free(ber, 0);
    if (value) return std::move(*value);
  }
  return base::NewError("Updated entry " + attr + " not found\n");
}

base::Result<GrovexCxtOstraInfo> Grovex::GetOSTRAinfo() {
  auto secure = GetSecureLdapConnection(ServerHostName, places_);
  LdapConnPtr conn;
  if (secure.ok()) {
    conn = std::move(*secure);
  } else {
    auto fd = Dial(places_, ServerHostName, places_.ldap_port);
    if (!fd.ok()) return base::NewError("Grovex ldap connection failed");
    auto tls = LoadTlsSettings(places_);
    if (!tls.ok()) {
      ::close(*fd);
      return tls.error();
    }
    auto upgraded = OpenTls(*fd, *tls, places_.ldap_port, false);
    if (!upgraded.ok()) return upgraded.error();
    conn = std::move(*upgraded);
  }

  // The proxy credentials live only as long as the bind needs them.
  const ProcessRunner run = Runner(places_);
  auto user = RunBin(places_.cred_tool, {"username"}, run);
  if (!user.ok()) return user.error();
  auto password = RunBin(places_.cred_tool, {"password"}, run);
  if (!password.ok()) {
    Wipe(*user);
    return password.error();
  }
  base::Error bind_error;
  if (password->empty()) {
    // An empty password would make this an anonymous bind that "succeeds" without credentials.
    bind_error = base::NewError("ldap: empty password not allowed by the client");
  } else {
    berval cred{static_cast<ber_len_t>(password->size()), password->data()};
    int rc = ldap_sasl_bind_s(conn->get(), user->c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) bind_error = LdapError(conn->get(), rc, "bind");
  }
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
    if (!value.ok()) continue;  // nothing here: one container up
    GrovexCxtOstraInfo info;
    // The attribute holds one JSON document: anything after it is an error.
    if (base::Error err = base::JsonUnmarshal(*value, info)) return err;
    OstraInfo = info;
    return info;
  }
  return base::NewError("ostrainfo not found");
}

}  // namespace discovery
