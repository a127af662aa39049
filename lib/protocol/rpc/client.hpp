// The client end of the RPC transport: dial, CONNECT tunnel, calls framed as Go's net/rpc frames them
// (a Request header and the argument out; a Response header and the reply or a placeholder back), one
// gob stream per direction for the connection's life. Everything is awaitable: a waiting call holds
// no thread, and there is no deadline of the transport's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gob/gob.hpp"
#include "base/result.hpp"
#include "net/dial.hpp"
#include "net/net_error.hpp"
#include "rpc/wire.hpp"
#include "runtime/memory_budget.hpp"

namespace rpc {

using boost::asio::awaitable;

// Go's gob decoder refuses messages above 1 GiB; this transport carries far less, so it refuses sooner.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;

// The budget for replies being read, in bytes of the read buffers of all the clients dialled against
// it: a call whose reply would take the total past it fails with "rpc: too many replies in memory"
// instead of growing the process without bound. The program owns one and hands it to every dial;
// this is its usual size.
inline constexpr std::size_t kDefaultReplyBudget = 256u << 20;

// The error a call reports when the server answered with an error text (Go's rpc.ServerError).
base::Error NewServerError(std::string text);

class Client {
 public:
  // Connects to host:port on the executor of the awaiting coroutine, sends the CONNECT request for
  // `path` and waits for the agreed answer before anything else goes out. The client's read buffer
  // is charged to `replies`, which must outlive it. Failures read as Go's:
  // "dial tcp 127.0.0.1:65300: connect: connection refused",
  // "dial-http tcp localhost:65300: unexpected HTTP response: 200 OK".
  // `hosts`, when given, keeps the addresses of "localhost" between dials.
  static awaitable<base::Result<Client>> DialHTTP(runtime::MemoryBudget& replies, std::string host, std::uint16_t port,
                                                  net::HostsCache* hosts = nullptr,
                                                  std::string_view path = kDefaultRPCPath);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends one call and waits for its reply. A server error comes back as an error with the server's
  // text (reply untouched); a broken or garbled stream as the decoder's or socket's error, after
  // which the client is shut down. Calls on one client go one at a time.
  template <class A, class R>
  awaitable<base::Error> Call(std::string_view service_method, const A& args, R& reply);

  void Close();
  bool IsOpen() const;

 private:
  struct Conn;
  explicit Client(std::unique_ptr<Conn> c);

  // Decodes one value of type T from the stream, reading as needed.
  template <class T>
  awaitable<base::Error> Receive(T& out);
  awaitable<base::Error> Skip();
  awaitable<base::Error> ReadMore();
  awaitable<base::Error> Send(const std::string& bytes);
  base::gob::Encoder& encoder();
  base::gob::Decoder& decoder();
  std::string& inbuf();
  std::uint64_t NextSeq();
  base::Error Fail(base::Error err);  // shuts the client down, passes err on

  std::unique_ptr<Conn> c_;
};

template <class T>
awaitable<base::Error> Client::Receive(T& out) {
  for (;;) {
    T fresh{};
    std::string& in = inbuf();
    auto r = decoder().Decode(std::string_view(in), fresh);
    in.erase(0, r.consumed);
    if (r.status == base::gob::Status::kDone) {
      out = std::move(fresh);
      co_return nullptr;
    }
    if (r.status == base::gob::Status::kError) co_return r.error;
    if (auto err = co_await ReadMore()) co_return err;
  }
}

template <class A, class R>
awaitable<base::Error> Client::Call(std::string_view service_method, const A& args, R& reply) {
  if (!IsOpen()) co_return base::NewError("connection is shut down");
  const std::uint64_t seq = NextSeq();
  std::string out;
  encoder().Encode(Request{std::string(service_method), seq}, out);
  encoder().Encode(args, out);
  if (auto err = co_await Send(out)) co_return Fail(err);
  for (;;) {
    Response resp;
    if (auto err = co_await Receive(resp)) co_return Fail(err);
    if (resp.Seq != seq) {  // not ours (a call that failed to go out): its body has no taker
      if (auto err = co_await Skip()) co_return Fail(base::NewError("reading error body: " + err->Error()));
      continue;
    }
    if (!resp.Error.empty()) {
      // The body is only a placeholder; a stream that breaks while skipping it does not change the answer.
      if (auto err = co_await Skip()) (void)Fail(err);  // only to shut the broken stream
      co_return NewServerError(std::move(resp.Error));
    }
    if (auto err = co_await Receive(reply)) co_return Fail(base::NewError("reading body " + err->Error()));
    co_return nullptr;
  }
}

}  // namespace rpc
