// The route table of the front agent: 21 POST routes, each leading to its request handler.
#pragma once

#include <map>
#include <string>

#include "rest/router.hpp"

namespace hubward {

// The handlers by the names the table uses ("Collector", "RunPolicyHandler", ...).
using HandlerSet = std::map<std::string, rest::Handler>;

// The table in its fixed order, each handler wrapped by rest::Adapt with no adapters. A row whose
// handler is not in `handlers` is left out.
rest::Routes routesInit(const HandlerSet& handlers);

// The handlers this build provides (the request handler packages register them here).
HandlerSet AvailableHandlers();

}  // namespace hubward
