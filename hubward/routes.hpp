// The route table of the front agent: POST routes, each wired to its request handler.
#pragma once

#include "rest/router.hpp"
#include "state.hpp"

namespace hubward {

// The table in its fixed order, each handler wrapped by rest::Adapt with no adapters. Handlers that
// need the agent's runtime or values get them from `state`, which must outlive the routes.
rest::Routes routesInit(AgentState& state);

}  // namespace hubward
