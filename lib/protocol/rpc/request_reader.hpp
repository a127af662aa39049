// The server's reading of one RPC stream, without sockets: turns the bytes after the CONNECT answer
// into calls to run and errors to answer, as Go's server does (an unknown service or method is
// answered and the stream goes on; a header that cannot be decoded ends the stream).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "gob/gob.hpp"
#include "rpc/service.hpp"
#include "rpc/wire.hpp"

namespace rpc {

using ServiceMap = std::map<std::string, Service, std::less<>>;

class RequestReader {
 public:
  RequestReader(std::shared_ptr<const ServiceMap> services, std::size_t max_message_bytes);

  struct Step {
    enum Kind {
      kNeedMore,    // append bytes after dropping `consumed`, then call again
      kCall,        // `call` is ready to run; answer with `header`
      kErrorReply,  // answer `header` (its Error set) with the placeholder body
      kEnd,         // the stream cannot go on: stop reading
    } kind = kNeedMore;
    std::size_t consumed = 0;
    Response header;
    std::unique_ptr<PendingCall> call;
    MethodBase* method = nullptr;  // kCall: the method, for its call count
    bool end_after = false;        // kErrorReply: the stream cannot go on after this answer
  };

  // Reads at most one request (header and body) from the front of `in`.
  Step Next(std::string_view in);

 private:
  enum class State { kHeader, kBody };
  void Resolve();

  std::shared_ptr<const ServiceMap> services_;
  base::gob::Decoder dec_;
  State state_ = State::kHeader;
  Request req_;
  std::string error_;  // set when the header names nothing callable
  std::unique_ptr<PendingCall> call_;
  MethodBase* method_ = nullptr;
};

}  // namespace rpc
