// The server's reading of an RPC stream (the bytes after the CONNECT answer), without sockets: every
// request it accepts is run and its reply encoded, as a connection would. Input arrives in two
// pieces split at a point the input chooses, so the "need more bytes" path is exercised as well.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agentrpc/agent_config.hpp"
#include "agentrpc/health_records.hpp"
#include "agentrpc/relay_records.hpp"
#include "agentrpc/rpcresp.hpp"
#include "agentrpc/scanner_records.hpp"
#include "rpc/request_reader.hpp"

namespace {

using namespace agentrpc;
using base::Result;
using rpc::awaitable;

std::shared_ptr<const rpc::ServiceMap> Services() {
  rpc::Service h("Handler");
  h.Add<GetHealthReq, RPCResp>("GetHealthHandler", [](GetHealthReq a) -> awaitable<Result<RPCResp>> {
    // Lets the input pick the outcome: RunID 3 fails the call, RunID 4 gets the filled reply.
    if (a.RunID % 2) co_return base::NewError("odd");
    co_return RPCResp{true, "ErrInternalError", nullptr, "m", 500, base::Bytes{1, 2}};
  });
  h.Add<AgtOstraInfo, RPCResp>("UpdateAgentConfig",
                               [](AgtOstraInfo) -> awaitable<Result<RPCResp>> { co_return RPCResp{}; });
  h.Add<FileStatusRequestT, FileStatusRequestT>(
      "FileStatusHandler", [](FileStatusRequestT a) -> awaitable<Result<FileStatusRequestT>> { co_return a; });
  h.Add<StartScannerReq, StartScannerReq>(
      "StartScannerHandler", [](StartScannerReq a) -> awaitable<Result<StartScannerReq>> { co_return a; });
  h.Add<std::string, std::string>("CollectorHandler",
                                  [](std::string a) -> awaitable<Result<std::string>> { co_return a; });
  h.Add<GetPendingTaskReq, GetPendingTaskResp>(
      "GetPendingTaskCount",
      [](GetPendingTaskReq) -> awaitable<Result<GetPendingTaskResp>> { co_return GetPendingTaskResp{1, 2, 3}; });
  auto map = std::make_shared<rpc::ServiceMap>();
  map->emplace("Handler", std::move(h));
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto services = Services();
  if (size == 0) return 0;
  // The remainder is at most size - 1, the length of `all`, so both substr calls stay in range.
  // With size 5 and a first byte of 12, split is 2 and each piece holds two bytes.
  const std::size_t split = data[0] % size;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);

  rpc::RequestReader reader(services, 1 << 20);
  base::gob::Encoder enc;
  std::string out, in(all.substr(0, split));
  bool second_piece_added = false;
  boost::asio::io_context io;
  for (int steps = 0; steps < 10000; ++steps) {
    auto step = reader.Next(in);
    // Dropped before the kind is looked at, so the next step starts at the first unread byte
    // whatever this one returned.
    in.erase(0, step.consumed);
    if (step.kind == rpc::RequestReader::Step::kNeedMore) {
      // Both pieces are already in, so a second request for bytes means the input has run out.
      if (second_piece_added) break;
      in.append(all.substr(split));
      second_piece_added = true;
      continue;
    }
    if (step.kind == rpc::RequestReader::Step::kEnd) break;
    rpc::Response header = std::move(step.header);
    if (step.kind == rpc::RequestReader::Step::kCall) {
      std::string error;
      // The lambda captures nothing and takes pointers as parameters, which are kept in the
      // coroutine frame. The closure itself is gone by the time io.run() executes the body, so
      // captures would dangle; step and error outlive the run.
      boost::asio::co_spawn(
          io, [](rpc::PendingCall* c, std::string* e) -> awaitable<void> { *e = co_await c->Run(); }(step.call.get(), &error),
          boost::asio::detached);
      io.run();
      // run() leaves the context stopped once it is out of work, and without a restart the next
      // call's run() would return at once.
      io.restart();
      header.Error = error;
      enc.Encode(header, out);
      // A header is always followed by a second value: the reply on success, an empty
      // InvalidRequest when the call failed.
      if (error.empty()) step.call->EncodeReply(enc, out);
      else enc.Encode(rpc::InvalidRequest{}, out);
    } else {
      enc.Encode(header, out);
      enc.Encode(rpc::InvalidRequest{}, out);
      // A rejected request ends the stream only when the reader says so; otherwise the loop goes
      // on to the next one.
      if (step.end_after) break;
    }
  }
  return 0;
}
