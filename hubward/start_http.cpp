#include "start_http.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "agent_metrics.hpp"
#include "base/stdlog.hpp"
#include "clog/clog.hpp"
#include "routes.hpp"
#include "server/https_server.hpp"
#include "tlscipher/tlscipher.hpp"
#include "tls/certs.hpp"

namespace hubward {
namespace {

namespace asio = boost::asio;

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

// The trusted issuers and the suites, from their files; null when the certificate directory cannot
// be read (logged).
std::optional<server::TlsSettings> LoadTlsSettings() {
  server::TlsSettings tls;
  auto pool = LoadClientCAs();
  if (!pool) return std::nullopt;
  tls.client_cas = std::move(*pool);

  clog::Infof("Getting cipher suit from config file");
  auto suites = tlscipher::GetCipherSuit("agent");
  if (!suites.ok()) {
    clog::Errorf("Error while getting cipher suit");
  } else {
    clog::Debugf("CipherSuit from config file %+v", *suites);
    tls.cipher_suites = *suites;
  }
  return tls;
}

asio::awaitable<void> Serve(runtime::Runtime& rt, std::shared_ptr<server::HttpsServer> server, std::string port) {
  std::optional<server::TlsSettings> tls = co_await rt.Offload(LoadTlsSettings);
  if (!tls) co_return;
  base::StdLog("Starting https web server listening at port  " + port);
  if (base::Error err = co_await server->ServeTLS(std::move(*tls), kServerCertFile, kServerKeyFile)) {
    base::StdFatal(err->Error());
  }
}

}  // namespace

void StartHttp(AgentState& state) {
  const std::string port = EffectivePort(state.agentPort());
  rest::Routes routes = routesInit(state);
  auto observer = state.metrics().RequestObserver(routes);
  auto router = rest::NewRouter(std::move(routes), std::move(observer));

  server::ServerOptions options;
  options.addr = ":" + port;
  options.on_serving = [&rt = state.rt(), port] { (void)rt.service_manager().Status("serving on " + port); };
  auto server = std::make_shared<server::HttpsServer>(state.rt(), options, rest::HandlerOf(router),
                                                      rest::PromptAnswerOf(router));
  // Published before the serve starts, so that a stop at any moment from here finds it.
  state.Update([&](AgentState::Values& v) { v.agentHTTPServer = server; });

  asio::co_spawn(state.rt().executor(), Serve(state.rt(), server, port), [server](std::exception_ptr failure) {
    // The blocking executor refuses the files' read once the runtime stops, which follows the
    // server's shutdown: the serve then has nothing left to do.
    if (failure && !server->shutting_down()) std::rethrow_exception(failure);
  });
}

}  // namespace hubward
