#include "start_http.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/stdlog.hpp"
#include "clog/clog.hpp"
#include "globals.hpp"
#include "routes.hpp"
#include "server/https_server.hpp"
#include "server/tls_context.hpp"
#include "tlscipher/tlscipher.hpp"

namespace hubward {
namespace {

base::Result<std::vector<std::string>> ListDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::NewError(base::PathErrorText("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::NewError(base::PathErrorText("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Every certificate of every file of the directory, in name order; null after a logged failure.
std::optional<std::vector<server::X509Ptr>> LoadClientCAs() {
  auto names = ListDirectory(kCertDir);
  if (!names.ok()) {
    clog::Errorf("Error while reading directory %s", names.error()->Error());
    return std::nullopt;
  }
  std::vector<server::X509Ptr> pool;
  for (const std::string& name : *names) {
    std::string path = std::string(kCertDir) + name;
    auto pem = server::ReadFileText(path);
    if (!pem.ok()) {
      clog::Errorf("Error while reading file %s with error %v", path, pem.error());
      return std::nullopt;
    }
    clog::Debugf("Adding file %s to caCertPool in agent server ", path);
    for (auto& cert : server::ParseCertificates(*pem)) pool.push_back(std::move(cert));
  }
  return pool;
}

}  // namespace

void StartHttp(std::string port) {
  if (port.empty()) port = kDefaultAgentPort;
  auto router = rest::NewRouter(routesInit(AvailableHandlers()));

  server::TlsSettings tls;
  auto pool = LoadClientCAs();
  if (!pool) return;
  tls.client_cas = std::move(*pool);

  clog::Infof("Getting cipher suit from config file");
  auto suites = tlscipher::GetCipherSuit("agent");
  if (!suites.ok()) {
    clog::Errorf("Error while getting cipher suit");
  } else {
    clog::Debugf("CipherSuit from config file %+v", *suites);
    tls.cipher_suites = *suites;
  }

  server::ServerOptions options;
  options.addr = ":" + port;
  auto handler = [router](const rest::Request& req, rest::Response& res) { return router->Serve(req, res); };
  auto server = std::make_shared<server::HttpsServer>(options, handler);
  agentHTTPServer.Store(server);

  base::StdLog("Starting https web server listening at port  " + port);
  if (base::Error err = server->ListenAndServeTLS(tls, kServerCertFile, kServerKeyFile)) {
    base::StdFatal(err->Error());
  }
}

}  // namespace hubward
