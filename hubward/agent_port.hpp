// The agent port check is shared with the health agent, which registers the same port.
#pragma once

#include "acfg/agent_port.hpp"

namespace hubward {

using acfg::IsDecimalTcpPort;

}  // namespace hubward
