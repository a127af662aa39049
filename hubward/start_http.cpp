#include "start_http.hpp"

#include <optional>
#include <vector>

#include "agent_metrics.hpp"
#include "base/stdlog.hpp"
#include "clog/clog.hpp"
#include "routes.hpp"
#include "server/https_server.hpp"
#include "tlscipher/tlscipher.hpp"
#include "tls/certs.hpp"

namespace hubward {
namespace {

// Every certificate of every file of the directory, in name order; null after a logged failure.
std::optional<tls::TrustSet> LoadClientCAs() {
  tls::TrustDirEvents events;
  events.list_failed = [](const base::Error& err) {
    clog::Errorf("Error while reading directory %s", err->Error());
  };
  events.read_failed = [](const std::string& path, const base::Error& err) {
    clog::Errorf("Error while reading file %s with error %v", path, err);
  };
  events.file_read = [](const std::string& path) {
    clog::Debugf("Adding file %s to caCertPool in agent server ", path);
  };
  auto pool = tls::LoadTrustDir(kCertDir, events);
  if (!pool.ok()) return std::nullopt;
  return std::move(*pool);
}

}  // namespace

void StartHttp(AgentState& state) {
  const std::string port = EffectivePort(state.agentPort());
  rest::Routes routes = routesInit(state);
  auto observer = state.metrics().RequestObserver(routes);
  auto router = rest::NewRouter(std::move(routes), std::move(observer));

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
  options.on_serving = [&rt = state.rt(), port] { (void)rt.service_manager().Status("serving on " + port); };
  auto server = std::make_shared<server::HttpsServer>(state.rt(), options, rest::HandlerOf(router),
                                                      rest::PromptAnswerOf(router));
  state.Update([&](AgentState::Values& v) { v.agentHTTPServer = server; });

  base::StdLog("Starting https web server listening at port  " + port);
  if (base::Error err = server->ListenAndServeTLS(tls, kServerCertFile, kServerKeyFile)) {
    base::StdFatal(err->Error());
  }
}

}  // namespace hubward
