// The shape most relay routes share: read the body into the service's own request record, hand the
// record to its call wrapper, answer from the service's reply. A route of that shape is one row: the
// record (the row's type), how a body that does not decode is answered, the wrapper, and the success
// answer; what a route does beyond that (a check, a debug line) is its row's `inspect`.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agentrpc/rpcresp.hpp"
#include "base/result.hpp"
#include "clog/clog.hpp"
#include "handlers/reply.hpp"
#include "relay/clients.hpp"
#include "rest/handler.hpp"

namespace hubward::handlers {

template <class Record>
struct RelayRoute {
  BadBody bad;
  boost::asio::awaitable<base::Result<agentrpc::RPCResp>> (agentrpc::LocalServices::*call)(Record) const;
  Success ok;
  // Answers a service that could not be reached (or whose call failed).
  void (*unreachable)(rest::Response&, const base::Error&);
  std::string_view failure_log = {};  // logged at error level when the service reports a failure
  // Runs on the decoded record before the call; false once it has answered by itself.
  bool (*inspect)(const Record&, rest::Response&) = nullptr;
};

template <class Record>
boost::asio::awaitable<void> Serve(const RelayRoute<Record>& route, agentrpc::LocalServices services,
                                   const rest::Request& req, rest::Response& res) {
  Record in;
  if (DecodeOr400(req, res, in, route.bad)) co_return;
  if (route.inspect != nullptr && !route.inspect(in, res)) co_return;
  base::Result<agentrpc::RPCResp> r = co_await (services.*route.call)(std::move(in));
  if (!r.ok()) co_return route.unreachable(res, r.error());
  if (r->Err && !route.failure_log.empty()) clog::Errorf("%s", route.failure_log);
  AnswerFromRPCResp(res, *r, route.ok);
}

}  // namespace hubward::handlers
