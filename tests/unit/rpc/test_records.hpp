// Small records for the transport tests.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/record.hpp"

namespace rpctest {
struct Args {
  std::uint64_t RunID = 0;
};
struct Reply {
  std::string Text;
  std::int64_t N = 0;
};
}  // namespace rpctest

// Stands outside rpctest because a specialization must be declared in a namespace that encloses
// its template. Each field entry gives the member's name, a second spelling and the member
// pointer, so renaming a member means changing its entry too.
template <>
struct base::RecordInfo<rpctest::Args> {
  static constexpr std::string_view name = "Args";
  static constexpr auto fields = std::tuple{field("RunID", "runId", &rpctest::Args::RunID)};
};
template <>
struct base::RecordInfo<rpctest::Reply> {
  static constexpr std::string_view name = "Reply";
  static constexpr auto fields =
      std::tuple{field("Text", "text", &rpctest::Reply::Text), field("N", "n", &rpctest::Reply::N)};
};
