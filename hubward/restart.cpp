#include "restart.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/peer_text.hpp"
#include "clog/clog.hpp"

namespace hubward {

boost::asio::awaitable<bool> RestartHubward(runtime::Runtime& rt) {
  if (!co_await rt.sleeper().AsyncSleep(kRestartDelay)) co_return true;  // stopping anyway
  runtime::ProcessSpec job;
  job.program = kServiceManager;
  job.args = {"restart", kHubwardUnit};
  job.output = runtime::ProcessSpec::kStdoutOnly;
  // A service manager that never answers must not keep the restart pending for ever (later port
  // changes wait on it).
  job.deadline = kRestartToolLimit;
  runtime::ProcessResult r = co_await rt.processes().Run(std::move(job));
  if (!r.ok()) clog::Errorf("Failed to restart hubward %v %s", r.error(), base::CapForLog(r.out));
  co_return r.ok();
}

namespace {

boost::asio::awaitable<void> RestartTask(runtime::Runtime& rt, std::function<void()> failed) {
  const bool done = co_await RestartHubward(rt);
  if (!done && failed) failed();
}

}  // namespace

void StartRestartTask(runtime::Runtime& rt, std::function<void()> failed) {
  boost::asio::co_spawn(rt.executor(), RestartTask(rt, std::move(failed)), boost::asio::detached);
}

}  // namespace hubward
