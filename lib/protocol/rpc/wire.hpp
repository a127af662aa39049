// The call headers of the RPC stream and the fixed texts of its HTTP opening, as Go's net/rpc
// defines them, so either end can be a Go program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/record.hpp"

namespace rpc {

inline constexpr std::string_view kDefaultRPCPath = "/_goRPC_";
inline constexpr std::string_view kDefaultDebugPath = "/debug/rpc";
// The status both ends agree on; anything else after CONNECT is a refusal.
inline constexpr std::string_view kConnected = "200 Connected to Go RPC";

// Written before every call's argument.
struct Request {
  std::string ServiceMethod;  // "Service.Method"
  std::uint64_t Seq = 0;      // chosen by the client, echoed by the server
};

// Written before every reply; a non-empty Error means the reply body is only a placeholder.
struct Response {
  std::string ServiceMethod;
  std::uint64_t Seq = 0;
  std::string Error;
};

// The body sent in place of a reply when the header carries an error (Go's struct{}{}).
struct InvalidRequest {};

}  // namespace rpc

template <>
struct base::RecordInfo<rpc::Request> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view go_type = "rpc.Request";
  static constexpr auto fields = std::tuple{field("ServiceMethod", "ServiceMethod", &rpc::Request::ServiceMethod),
                                            field("Seq", "Seq", &rpc::Request::Seq)};
};

template <>
struct base::RecordInfo<rpc::Response> {
  static constexpr std::string_view name = "Response";
  static constexpr std::string_view go_type = "rpc.Response";
  static constexpr auto fields = std::tuple{field("ServiceMethod", "ServiceMethod", &rpc::Response::ServiceMethod),
                                            field("Seq", "Seq", &rpc::Response::Seq),
                                            field("Error", "Error", &rpc::Response::Error)};
};

template <>
struct base::RecordInfo<rpc::InvalidRequest> {
  static constexpr std::string_view name = "";
  static constexpr std::string_view go_type = "struct {}";
  static constexpr auto fields = std::tuple{};
};
