// A small LDAPv3 client for discovery's four exchanges: StartTLS (or TLS from the start), a simple
// bind, base-object searches for one attribute, the unbind. It runs as coroutines on the program's
// runtime, over the programs' TLS client role. Every exchange (dial, handshake, each request with its
// answers) is bounded on the runtime's sleeper, so a silent directory ends it in time and a stop ends
// it at once, with no thread blocked or spinning meanwhile. What the directory sends is read with a
// cap on each message and every text it puts into an error is scrubbed of the bind password and cut.
//
// All coroutines of one session must run on one strand.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace runtime {
class Sleeper;
}

namespace discovery::ldap {

struct SessionOptions {
  runtime::Sleeper* sleeper = nullptr;  // bounds every exchange; its stop ends them
  std::chrono::milliseconds timeout{60000};
  std::string peer;  // host:port, for errors and log lines
};

// Dials host:port within the bound (or until the stop): the connected socket into `out`.
boost::asio::awaitable<base::Error> Dial(std::string host, std::uint16_t port, SessionOptions options,
                                         std::optional<boost::asio::ip::tcp::socket>& out);

class Transport;
struct Response;

class Session {
 public:
  // Over the connected socket: the TLS handshake at once (`starttls` false) or after the StartTLS
  // exchange. `ctx` trusts exactly the directory's trust set; the directory's certificate must be
  // valid for `expected_name`.
  Session(boost::asio::ip::tcp::socket socket, std::shared_ptr<SSL_CTX> ctx, std::string expected_name,
          SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  boost::asio::awaitable<base::Error> Open(bool starttls);
  // A simple bind. The password is scrubbed from every later directory text in an error.
  boost::asio::awaitable<base::Error> Bind(std::string_view dn, std::string_view password);
  // One base-object search: the first value of the first attribute of the first entry into `value`
  // (left empty when the answer holds none), or the failure.
  boost::asio::awaitable<base::Error> Search(std::string_view base_dn, std::string_view filter,
                                             std::string_view attribute, std::optional<std::string>& value);
  // The unbind and the TLS closure, briefly bounded; failures are not reported.
  boost::asio::awaitable<void> Unbind();

  // The connection can no longer carry an exchange (timed out, closed, out of step).
  bool broken() const { return broken_; }
  // The last search was refused in a way that a search one level up would not mend (a value over
  // the cap).
  bool value_refused() const { return value_refused_; }

 private:
  using Step = boost::asio::awaitable<base::Error>;
  Step Bounded(Step op, std::string what, std::chrono::milliseconds bound);
  boost::asio::awaitable<bool> Watch(std::chrono::milliseconds bound);
  Step Send(const std::string& message, std::string_view what);
  // One whole message into `message`.
  Step Receive(std::string& message, std::string_view what);
  Step StartTlsStep();
  Step HandshakeStep(std::string what);
  Step BindStep(std::string_view dn, std::string_view password);
  Step SearchStep(std::string_view base_dn, std::string_view filter, std::string_view attribute,
                  std::optional<std::string>& value);
  Step UnbindStep();
  // Marks the connection unusable, ends it and logs why (unless the bound already did).
  base::Error Broken(std::string text);
  base::Error Unexpected(const Response& r, std::string_view what);
  // The directory's text, scrubbed of the password and cut for an error or a log line.
  std::string PeerText(std::string_view text) const;
  base::Error ResultError(std::string_view what, std::int64_t code, std::string_view diagnostic) const;

  std::shared_ptr<SSL_CTX> ctx_;
  std::string expected_name_;
  SessionOptions options_;
  std::unique_ptr<Transport> transport_;
  std::string in_;  // bytes read and not yet taken
  std::int64_t next_id_ = 1;
  std::string password_;  // only to scrub it from the directory's texts; wiped at destruction
  bool broken_ = false;
  bool timed_out_ = false;
  bool value_refused_ = false;
};

}  // namespace discovery::ldap
