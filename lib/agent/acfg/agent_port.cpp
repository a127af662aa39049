#include "acfg/agent_port.hpp"

namespace acfg {

bool IsDecimalTcpPort(std::string_view port) {
  if (port.empty()) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Stop before a long run of digits can wrap around into range.
    if (value > 65535) return false;
  }
  return value >= 1;
}

}  // namespace acfg
