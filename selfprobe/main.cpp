// selfprobe: checks the two agent services and writes the dashboard's health file. Takes no arguments.
#include <csignal>
#include <cstdlib>
#include <vector>

#include "dashboardhealth.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace dh = dashboardhealth;

void toDashboardView(int result, const std::vector<dh::ServiceStatus>& services) {
  dh::ToDashboardView("BREL Core Services", result != dh::kRunning ? "Unhealthy" : "Healthy", 0, {},
                      dh::ToServiceHealth(services), dh::kHealthFile);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up mid-write is an error to handle, never our end
  // The environment is read here only: PATH finds the two tools, as execvp would.
  const char* path = std::getenv("PATH");
  // One loop thread: the tools run one after another.
  runtime::Runtime rt({.threads = 1, .program_path = path ? path : ""});
  std::vector<dh::ServiceStatus> services = dh::CoreServices();
  int result = dh::CheckServiceHealth(rt, services);
  // A disabled service is an administrator's choice, not a failure: the last report stays as it was.
  if (result == dh::kDisabled) return 0;
  toDashboardView(result, services);
  return 0;
}
