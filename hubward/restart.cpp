#include "restart.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "clog/clog.hpp"

namespace hubward {

boost::asio::awaitable<void> RestartHubward(runtime::Runtime& rt, RestartDeps deps) {
  if (!co_await rt.sleeper().AsyncSleep(kRestartDelay)) co_return;  // stopping anyway
  base::ProcessSpec job;
  job.program = kServiceManager;
  job.args = {"restart", kHubwardUnit};
  job.output = base::ProcessSpec::kStdoutOnly;
  base::ProcessResult r;
  if (deps.run) r = co_await rt.Offload([&deps, &job] { return deps.run(job); });
  else r = co_await base::AsyncRunProcess(job);
  if (!r.ok()) clog::Errorf("Failed to restart hubward %v %s", r.error(), r.out);
}

void StartRestartTask(runtime::Runtime& rt, RestartDeps deps) {
  boost::asio::co_spawn(rt.executor(), RestartHubward(rt, std::move(deps)), boost::asio::detached);
}

}  // namespace hubward
