// The request handlers of this build, by the names of the route table. Each handler package adds
// its entries here; a route whose handler is missing is not mounted (its path answers 404).
#include "routes.hpp"

#include "handlers/handlers.hpp"

namespace hubward {

HandlerSet AvailableHandlers() {
  HandlerSet handlers;
  const HandlerSet& relay = hubward::handlers::RelayHandlers();
  handlers.insert(relay.begin(), relay.end());
  return handlers;
}

}  // namespace hubward
