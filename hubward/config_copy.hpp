// The local copy of the agent configuration: what the local services were last told. At start-up a
// fetched record is passed on and saved only when it differs from this copy; every accepted update
// rewrites it.
#pragma once

#include <cstddef>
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

// A record whose JSON form is larger than this is not kept (nor taken from OSTRA's push): a real one
// holds a few kilobytes, and the copy must not grow with whatever a request body can carry.
inline constexpr std::size_t kMaxCopyBytes = 1u << 20;
// A pushed body past this is refused before it is decoded (room enough for spacing and escapes).
inline constexpr std::size_t kMaxUpdateBodyBytes = 8 * kMaxCopyBytes;

// Writes the record as compact JSON beside the copy, synced, then renamed over it, with mode 0600 (it
// carries the agent's configuration): a reader sees the old or the new copy whole, a crash leaves one
// of them, and a symbolic link at the path is replaced rather than followed. Encoding and write
// errors are returned unchanged; a record over kMaxCopyBytes is an error and writes nothing.
base::Error HubwardWriteconfigfile(const agentrpc::AgtOstraInfo& record,
                                   const std::string& path = std::string(kConfigCopyPath));

// Field by field, lists element by element; an absent (null) list and an empty one differ, so a
// record OSTRA sends with [] is passed on again after a copy that held null.
bool SameConfig(const agentrpc::AgtOstraInfo& a, const agentrpc::AgtOstraInfo& b);

}  // namespace hubward
