#include "rpc_service.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "acfg/agent_port.hpp"
#include "base/peer_text.hpp"
#include "base/result.hpp"
#include "clog/clog.hpp"
#include "net/listen.hpp"
#include "rpc/server.hpp"
#include "runtime/wait_all.hpp"

namespace statusward {

using boost::asio::awaitable;

awaitable<void> UpdateAgentConfig(AgentState& state, agentrpc::AgtOstraInfo record, const Registrar& registrar) {
  // The port ends up in the dashboard's record of this server, which OSTRA dials: a text that is no
  // TCP port is refused whole, as hubward refuses it, before anything of the record is applied.
  const std::string& pushed = record.Asi.AgtPort;
  if (!pushed.empty() && !acfg::IsDecimalTcpPort(pushed)) {
    clog::Errorf("Agent port %q is not a decimal TCP port (1 to 65535); configuration update not taken",
                 base::CapForLog(pushed));
    co_return;
  }
  // hubward listens on the default port when the record names none, so that is the port to register.
  const std::string port = acfg::EffectivePort(pushed);
  // The port is moved and its ticket taken under the lock: tickets follow the order in which the
  // updates were applied, and only the newest ticket's port gets (or keeps) a pass.
  std::optional<std::uint64_t> ticket =
      state.Update([&](acfg::ConfigState& config, std::string& registered) -> std::optional<std::uint64_t> {
        acfg::CompareAndUpdate(config, record);
        config.SetCurrentConfig(record);
        if (registered == port) return std::nullopt;
        registered = port;
        return state.registrations().Want(port);
      });
  if (ticket && registrar) co_await state.registrations().WaitFor(*ticket, registrar);
}

rpc::Service HandlerService(AgentState& state, ServiceOptions options) {
  auto opts = std::make_shared<const ServiceOptions>(std::move(options));
  rpc::Service svc("Handler");
  svc.Add<agentrpc::GetHealthReq, agentrpc::RPCResp>(
      "GetHealthHandler", [&state, opts](agentrpc::GetHealthReq req) -> awaitable<base::Result<agentrpc::RPCResp>> {
        co_return co_await health::GetHealth(state.rt().processes(), req, opts->probes);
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
  (void)state.rt().service_manager().Status("serving RPC on 65301");
  std::vector<awaitable<void>> loops;
  for (auto& acceptor : acceptors) loops.push_back(server.Accept(acceptor));
  co_await runtime::WaitAll(std::move(loops));
}

}  // namespace statusward
