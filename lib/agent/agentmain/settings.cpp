#include "agentmain/settings.hpp"

#include <cstdlib>

namespace agentmain {
namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

Settings FromEnvironment() {
  return Settings{
      .log_level = Variable("LOGLEVEL"),
      .zk_uri = Variable("ZK_URI"),
      .ostra_nohttps = Variable("OSTRA_NOHTTPS"),
      .metrics = Variable("VORLIN_METRICS"),
      .notify_socket = Variable("NOTIFY_SOCKET"),
  };
}

runtime::Options RuntimeOptions(const Settings& settings) { return {.notify_socket = settings.notify_socket}; }

}  // namespace agentmain
