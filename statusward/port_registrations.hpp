// The registrations a moving agent port asks for, one pass at a time and only for the newest port:
// however many configuration updates arrive, at most one pass runs, a pass for
// a port already replaced stops before its next request, and the port registered last is the
// agent's current one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/event.hpp"
#include "runtime/runtime.hpp"

namespace statusward {

// True once the port a pass or retry task was started for is no longer the newest one.
using Superseded = std::function<bool()>;

// One registration pass with `port`, then the retry task when the pass fails; both stop once
// `superseded` says so. A pass can take minutes.
using Registrar = std::function<boost::asio::awaitable<void>(std::string port, Superseded superseded)>;

class PortRegistrations {
 public:
  explicit PortRegistrations(runtime::Runtime& rt);

  // Makes `port` the newest wanted one and returns its ticket. Call under the lock that changes the
  // registered port, so that tickets follow the order of the changes.
  std::uint64_t Want(const std::string& port);

  // Returns once a pass for the ticket's port, or for a newer one, has ended (passes for ports
  // replaced meanwhile are skipped). Starts the one worker if it is not running.
  boost::asio::awaitable<void> WaitFor(std::uint64_t ticket, Registrar registrar);

  // A predicate for the ticket, for passes and retry tasks started outside WaitFor.
  Superseded SupersededFor(std::uint64_t ticket) const;

 private:
  boost::asio::awaitable<void> WaitOnStrand(std::uint64_t ticket, Registrar registrar);
  boost::asio::awaitable<void> Work();

  runtime::Runtime& rt_;
  std::atomic<std::uint64_t> wanted_{0};
  mutable std::mutex mu_;
  std::string wanted_port_;  // under mu_

  // On the strand only.
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  runtime::Event changed_;  // set and reset after each pass, which wakes the waiters
  std::uint64_t done_ = 0;
  bool working_ = false;
  Registrar registrar_;
};

}  // namespace statusward
