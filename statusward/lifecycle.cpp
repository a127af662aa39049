#include "lifecycle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acfg/acfg.hpp"
#include "base/stdlog.hpp"
#include "clog/clog.hpp"
#include "czk/czk.hpp"
#include "ostraclient/ostraclient.hpp"
#include "registration.hpp"
#include "rpc_service.hpp"
#include "runtime/runtime.hpp"
#include "runtime/service_manager.hpp"
#include "state.hpp"

namespace statusward {
namespace {

acfg::HttpDo OstraClient() {
  return [](const std::string& method, const std::string& url, const acfg::Headers& headers,
            const std::string& body) -> base::Result<acfg::HttpReply> {
    auto reply = ostraclient::agentHTTPClient()->Do(method, url, headers, body);
    if (!reply.ok()) return reply.error();
    return acfg::HttpReply{reply->status, std::move(reply->body)};
  };
}

// The log file's descriptor number is kept (pointing at /dev/null) so nothing opened later can
// inherit it and receive the log lines of tasks still running.
void CloseLog(int fd) {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup3(null_fd, fd, O_CLOEXEC) < 0) ::close(fd);
  if (null_fd >= 0) ::close(null_fd);
}

// The record's default form, its lock left out: &{[servers] name fdn}.
std::string OstraInfoText(const discovery::OstraInfo& info) {
  std::shared_lock lock(info);
  std::string text = "&{[";
  for (std::size_t i = 0; i < info.ConfigServers.size(); ++i) text += (i ? " " : "") + info.ConfigServers[i];
  return text + "] " + info.ServerName + " " + info.Fdn + "}";
}

}  // namespace

DiscoveryAttempt DirectoryAttempt(runtime::Runtime& rt) {
  return [&rt]() {
    discovery::Grovex source(discovery::Places{.runtime = &rt});
    return discovery::DiscoveryMyOSTRA("", source);
  };
}

std::optional<std::shared_ptr<discovery::OstraInfo>> FindOstra(runtime::Runtime& rt, const DiscoveryAttempt& attempt) {
  std::chrono::seconds wait = kFirstDiscoveryWait;
  for (int failures = 0; failures < 2; ++failures, wait *= 2) {
    auto found = attempt();
    if (found.ok()) {
      clog::Infof("Ostra info from discovery %v\n", OstraInfoText(**found));
      return *found;
    }
    clog::Errorf("Unable to fetch OSTRA configuration with error %v, going to sleep for %d seconds.", found.error(),
                 static_cast<long long>(wait.count()));
    rt.Sleep(wait);
  }
  clog::Errorf("Unable to fetch OSTRA configuration, Giving up!!! Shutting down....");
  return std::nullopt;
}

void waitForSignal(runtime::Runtime& rt) {
  boost::asio::signal_set signals(rt.executor(), SIGINT, SIGTERM);
  rt.Block(signals.async_wait(boost::asio::use_awaitable));
}

int Run() {
  // Before anything logs: a line logged ahead of the logger's set-up takes its level from ZooKeeper.
  runtime::Runtime rt;
  czk::Configure({.runtime = &rt});
  clog::SetLevelWatchSource(czk::ClogLevelWatch());

  int log_fd = ::open(kLogFilePath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log_fd < 0) {
    base::StdFatal("Error while initializing clog " + base::PathErrorText("open", kLogFilePath, errno));
  }
  (void)clog::ClogInit(clog::Logger{.File = log_fd, .LogLevel = "Debug", .Cname = "HUBWARD"});  // never fails
  clog::Infof("Starting statusward");

  if (ostraclient::InitClient(ostraclient::Program::Statusward)) {
    clog::Error("Error while setting the client parameters\n");
    CloseLog(log_fd);
    return 0;
  }

  AgentState state(rt);
  auto ostra = FindOstra(rt, DirectoryAttempt(rt));
  if (!ostra) return kExitNoOstra;

  // The fetch exits the process itself when it gives up after a week.
  auto config = acfg::AgentCfgInit(state.config(), OstraClient(), **ostra, rt);
  std::string port = config ? config->Asi.AgtPort : std::string();
  state.Update([&port](acfg::ConfigState&, std::string& registered) { registered = port; });

  Registrar registrar = [&state, record = *ostra, client = OstraClient()](const std::string& p) {
    RegisterWithDashboard(state, *record, client, p);
  };
  registrar(port);

  boost::asio::co_spawn(rt.executor(), setUpRPCServer(state, ServiceOptions{.registrar = registrar}),
                        boost::asio::detached);

  waitForSignal(rt);
  (void)runtime::NotifyServiceManager("STOPPING=1");
  clog::Infof("Shutting down statusward");
  CloseLog(log_fd);
  return 0;
}

}  // namespace statusward
