// How much the two ends of the transport read at a time.
#pragma once

#include <algorithm>
#include <cstddef>

namespace rpc {

// Reads start small (a call or a reply is a few hundred bytes) and grow with what is still missing.
inline constexpr std::size_t kMinRead = 4 * 1024, kMaxRead = 1024 * 1024;
inline std::size_t ReadSize(std::size_t buffered) { return std::clamp(buffered, kMinRead, kMaxRead); }

}  // namespace rpc
