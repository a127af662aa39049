#include "registration.hpp"

namespace statusward {

void RegisterWithDashboard(AgentState& /*state*/, const std::string& /*port*/) {}

}  // namespace statusward
