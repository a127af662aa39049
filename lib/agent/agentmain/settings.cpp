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
      .program_path = Variable("PATH"),
  };
}

runtime::Options RuntimeOptions(const Settings& settings) {
  // PATH as it was, even empty: an agent started without one finds no program by name, as before.
  return {.program_path = settings.program_path, .notify_socket = settings.notify_socket};
}

}  // namespace agentmain
