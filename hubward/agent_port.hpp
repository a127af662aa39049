// The agent port arrives as text from OSTRA and is handed on to the firewall tool and the listener:
// only a plain decimal TCP port may get that far.
#pragma once

#include <string_view>

namespace hubward {

// True for digits only (no sign, no blanks) whose value is 1 to 65535.
bool IsDecimalTcpPort(std::string_view port);

}  // namespace hubward
