#include "rpc_service.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "clog/clog.hpp"
#include "net/listen.hpp"
#include "rpc/server.hpp"
#include "runtime/service_manager.hpp"
#include "runtime/wait_all.hpp"

namespace statusward {

using boost::asio::awaitable;

namespace {

// Built outside the coroutine: GCC 12 mis-copies a coroutine's local captured by value in a lambda
// made inside the coroutine body.
std::function<void()> RegistrationJob(const Registrar& registrar, std::string port) {
  return [&registrar, port = std::move(port)] { registrar(port); };
}

}  // namespace

awaitable<void> UpdateAgentConfig(AgentState& state, agentrpc::AgtOstraInfo record, const Registrar& registrar) {
  // The port is moved under the lock, before the (long) registration pass, so that two updates
  // arriving together with the same new port register it once.
  std::optional<std::string> moved_to =
      state.Update([&](acfg::ConfigState& config, std::string& registered) -> std::optional<std::string> {
        acfg::CompareAndUpdate(config, record);
        config.SetCurrentConfig(record);
        const std::string& port = record.Asi.AgtPort;
        // A fetched configuration without a port never registered one, so there is nothing to move.
        if (registered.empty() || registered == port) return std::nullopt;
        registered = port;
        return port;
      });
  if (moved_to && registrar) co_await state.rt().Offload(RegistrationJob(registrar, std::move(*moved_to)));
}

rpc::Service HandlerService(AgentState& state, ServiceOptions options) {
  auto opts = std::make_shared<const ServiceOptions>(std::move(options));
  rpc::Service svc("Handler");
  svc.Add<agentrpc::GetHealthReq, agentrpc::RPCResp>(
      "GetHealthHandler", [opts](agentrpc::GetHealthReq req) -> awaitable<base::Result<agentrpc::RPCResp>> {
        co_return co_await health::GetHealth(req, opts->probes);
      });
  svc.Add<agentrpc::AgtOstraInfo, agentrpc::RPCResp>(
      "UpdateAgentConfig",
      [&state, opts](agentrpc::AgtOstraInfo record) -> awaitable<base::Result<agentrpc::RPCResp>> {
        co_await UpdateAgentConfig(state, std::move(record), opts->registrar);
        co_return agentrpc::RPCResp{};  // whatever happened, the caller sees an all-zero reply
      });
  return svc;
}

awaitable<void> setUpRPCServer(AgentState& state, ServiceOptions options, std::vector<std::string> addresses) {
  rpc::Server server;
  if (server.Register(HandlerService(state, std::move(options)))) {
    clog::Errorf("Unable to register handler to rpc server.");
    co_return;
  }
  std::vector<boost::asio::ip::tcp::acceptor> acceptors;
  for (const std::string& address : addresses) {
    auto acceptor = net::Listen(state.rt().executor(), address);
    if (!acceptor.ok()) {
      clog::Infof("Listening errors %v", acceptor.error());
      continue;
    }
    acceptors.push_back(std::move(*acceptor));
  }
  // With no address open the process stays up without the service, as it does when the handler is
  // refused: the health query then fails in hubward with the service unreachable.
  if (acceptors.empty()) co_return;
  clog::Infof("Starting RPC server in port no 65301");
  // The agent serves from here on: the service manager may count it started.
  (void)runtime::NotifyServiceManager("READY=1");
  std::vector<awaitable<void>> loops;
  for (auto& acceptor : acceptors) loops.push_back(server.Accept(acceptor));
  co_await runtime::WaitAll(std::move(loops));
}

}  // namespace statusward
