// The local copy of the agent configuration: what the local services were last told. At start-up a
// fetched record is passed on and saved only when it differs from this copy; every accepted update
// rewrites it.
#pragma once

#include <string>
#include <string_view>

#include "agentrpc/agent_config.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

namespace hubward {

inline constexpr std::string_view kConfigCopyPath = "/etc/opt/vorlin/hubward/.configipc.conf";

// Reads and decodes the whole copy. A missing file or one that is not a JSON object (trailing data
// included) is an error: no usable copy.
base::Result<agentrpc::AgtOstraInfo> readconfigfile(const std::string& path = std::string(kConfigCopyPath));

// Writes the record as compact JSON, truncating the file in place; a new file gets mode 0600 (it
// carries the agent's configuration). Encoding and write errors are returned unchanged.
base::Error HubwardWriteconfigfile(const agentrpc::AgtOstraInfo& record,
                                   const std::string& path = std::string(kConfigCopyPath));

// Field by field, lists element by element; an absent (null) list and an empty one differ, so a
// record OSTRA sends with [] is passed on again after a copy that held null.
bool SameConfig(const agentrpc::AgtOstraInfo& a, const agentrpc::AgtOstraInfo& b);

}  // namespace hubward
