// rpcstub: a scripted stand-in for the local services hubward relays to (migration agent, scanner,
// recall service, statusward's health method, telemetry agent), served by our own RPC server. One
// process serves every "Handler.*" method on one port; tests run one per service port.
//
//   rpcstub --port 65300 --script /path/script.json --record /path/calls.jsonl
//
// See script.hpp for the script and the record format. Prints "ready" once it listens.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agentrpc/agent_config.hpp"
#include "agentrpc/health_records.hpp"
#include "agentrpc/relay_records.hpp"
#include "agentrpc/rpcresp.hpp"
#include "agentrpc/scanner_records.hpp"
#include "json/json.hpp"
#include "net/listen.hpp"
#include "rpc/server.hpp"
#include "hold.hpp"
#include "script.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace rpcstub {
namespace {

struct Options {
  std::string port = "65300";
  std::string script;  // none: every method answers its zero reply
  std::string record;  // none: nothing is recorded
};

template <class R>
base::Result<R> ReplyFrom(const RawJson& scripted) {
  if constexpr (std::is_same_v<R, agentrpc::RPCResp>) {
    ScriptResp s;
    if (!scripted.text.empty())
      if (auto err = base::JsonDecode(scripted.text, s)) return base::NewError("bad reply: " + err->Error());
    agentrpc::RPCResp r;
    r.Err = s.Err;
    r.HttpErrorCode = s.HttpErrorCode;
    if (s.HttpOrigErr) r.HttpOrigErr = base::NewError(*s.HttpOrigErr);
    r.HttpErrorMessage = s.HttpErrorMessage;
    r.HttpRespCode = s.HttpRespCode.value_or(200);
    r.JsonBytes.assign(s.JsonBytes.begin(), s.JsonBytes.end());
    return r;
  } else {
    R r{};
    if constexpr (std::is_same_v<R, bool>) r = true;
    if (!scripted.text.empty())
      if (auto err = base::JsonDecode(scripted.text, r)) return base::NewError("bad reply: " + err->Error());
    return r;
  }
}

// A method that records its argument, then answers as the script says.
template <class A, class R>
void Add(rpc::Service& svc, const Options& opt, const std::string& method) {
  svc.Add<A, R>(method, [&opt, method](A arg) -> awaitable<base::Result<R>> {
    RecordCall(opt.record, method, base::JsonEncode(arg));
    Script script;
    if (auto err = LoadScript(opt.script, script)) co_return err;
    MethodScript m;
    if (auto it = script.methods.find(method); it != script.methods.end()) m = it->second;
    if (!m.hold.empty())
      if (auto err = co_await WaitForFile(m.hold)) co_return err;
    if (m.crash) std::_Exit(3);
    if (m.error) co_return base::NewError(*m.error);
    co_return ReplyFrom<R>(m.reply);
  });
}

rpc::Service HandlerService(const Options& opt) {
  using namespace agentrpc;
  rpc::Service svc("Handler");
  // Migration agent.
  Add<Pyra2AgentJob, RPCResp>(svc, opt, "RunPolicyHandler");
  Add<Ostra2AgentTierOperationReqT, RPCResp>(svc, opt, "TierHandler");
  Add<Ostra2AgentListVolumeRequestT, RPCResp>(svc, opt, "ListVolumeHandler");
  Add<RunInfo, RPCResp>(svc, opt, "RunStatusHandler");
  Add<FileStatusRequestT, RPCResp>(svc, opt, "FileStatusHandler");
  Add<FileStatusRequestT, RPCResp>(svc, opt, "FileStatusHandlerSplit");
  Add<StopInfo, bool>(svc, opt, "StopRunHandler");
  Add<TWVToOSTRAMigrationRequestT, RPCResp>(svc, opt, "TWVToOSTRAMigrationHandler");
  Add<CBVRemove, bool>(svc, opt, "CBVAttributeRemoveHandler");
  Add<std::string, RPCResp>(svc, opt, "CollectorHandler");
  Add<OSTRA2agentPingEpochReq, RPCResp>(svc, opt, "PingEpochHandler");
  // Migration agent, statusward and telemetry agent alike.
  Add<AgtOstraInfo, RPCResp>(svc, opt, "UpdateAgentConfig");
  // statusward and the telemetry agent.
  Add<GetHealthReq, RPCResp>(svc, opt, "GetHealthHandler");
  Add<GetHealthReq, RPCResp>(svc, opt, "GetTelemetryHandler");
  Add<OptInReq, RPCResp>(svc, opt, "TelemetryOptInHandler");
  // Scanner.
  Add<RunStatusMonitorReq, std::string>(svc, opt, "GetRunStatusForID");
  Add<StartScannerReq, bool>(svc, opt, "StartScannerHandler");
  Add<StopScannerReq, bool>(svc, opt, "StopScannerHandler");
  // Recall service.
  Add<GetPendingTaskReq, GetPendingTaskResp>(svc, opt, "GetPendingTaskCount");
  return svc;
}

// Reads the opening request and answers it with a status the client must refuse.
awaitable<void> RefuseConnect(tcp::socket sock) {
  asio::streambuf head;
  co_await asio::async_read_until(sock, head, "\n\n", asio::as_tuple(asio::use_awaitable));
  co_await asio::async_write(sock, asio::buffer(std::string_view("HTTP/1.0 200 OK\n\n")),
                             asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  sock.close(ignored);
}

awaitable<void> AcceptLoop(tcp::acceptor& acceptor, rpc::Server& server, const Options& opt) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    Script script;
    if (!LoadScript(opt.script, script) && script.connect == "refuse")
      asio::co_spawn(acceptor.get_executor(), RefuseConnect(std::move(sock)), asio::detached);
    else
      asio::co_spawn(acceptor.get_executor(), server.ServeConn(std::move(sock)), asio::detached);
  }
}

int Main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--port") opt.port = argv[i + 1];
    else if (flag == "--script") opt.script = argv[i + 1];
    else if (flag == "--record") opt.record = argv[i + 1];
    else {
      std::cerr << "usage: rpcstub --port N --script FILE --record FILE\n";
      return 2;
    }
  }
  asio::io_context io;
  rpc::Server server;
  if (auto err = server.Register(HandlerService(opt))) {
    std::cerr << err->Error() << "\n";
    return 1;
  }
  auto acceptor = net::Listen(io.get_executor(), ":" + opt.port);
  if (!acceptor.ok()) {
    std::cerr << acceptor.error()->Error() << "\n";
    return 1;
  }
  asio::co_spawn(io, AcceptLoop(*acceptor, server, opt), asio::detached);
  std::cout << "ready" << std::endl;
  io.run();
  return 0;
}

}  // namespace
}  // namespace rpcstub

int main(int argc, char** argv) { return rpcstub::Main(argc, argv); }
