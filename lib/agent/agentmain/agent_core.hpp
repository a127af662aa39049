// What every agent's state holds: its runtime, its configuration from OSTRA and its outbound client.
// Each agent's own state adds its values (and the one lock over those that change together).
#pragma once

#include <string>
#include <utility>

#include "acfg/acfg.hpp"
#include "ostraclient/ostraclient.hpp"
#include "runtime/runtime.hpp"

namespace agentmain {

class AgentCore {
 public:
  // `level_override`: the operator's log level (LOGLEVEL), over the configuration's; empty: none.
  explicit AgentCore(runtime::Runtime& rt, std::string level_override = {})
      : rt_(rt), config_(std::move(level_override)) {}
  AgentCore(const AgentCore&) = delete;
  AgentCore& operator=(const AgentCore&) = delete;

  runtime::Runtime& rt() { return rt_; }
  // The configuration and the hosts it names.
  acfg::ConfigState& config() { return config_; }
  // The outbound client to OSTRA, set up by the shared start before any step reads it.
  ostraclient::Outbound& outbound() { return outbound_; }

 protected:
  runtime::Runtime& rt_;
  acfg::ConfigState config_;
  ostraclient::Outbound outbound_;
};

}  // namespace agentmain
