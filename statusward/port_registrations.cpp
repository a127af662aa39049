/*
 * Registers the most recently wanted port, one pass at a time, and lets callers wait for it. Want
 * numbers each wish with a ticket under the mutex; WaitFor moves to the strand, starts Work if
 * none is running and sleeps until done_ reaches its ticket. The strand guards done_, working_ and
 * registrar_, which therefore need no lock.
 */
#include "port_registrations.hpp"

#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace statusward {

namespace asio = boost::asio;

PortRegistrations::PortRegistrations(runtime::Runtime& rt)
    : rt_(rt), strand_(asio::make_strand(rt.executor())) {}

std::uint64_t PortRegistrations::Want(const std::string& port) {
  std::lock_guard lock(mu_);
  wanted_port_ = port;
  return wanted_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

Superseded PortRegistrations::SupersededFor(std::uint64_t ticket) const {
  return [this, ticket] { return wanted_.load(std::memory_order_acquire) != ticket; };
}

asio::awaitable<void> PortRegistrations::WaitFor(std::uint64_t ticket, Registrar registrar) {
  co_await asio::co_spawn(strand_, WaitOnStrand(ticket, std::move(registrar)), asio::use_awaitable);
}

asio::awaitable<void> PortRegistrations::WaitOnStrand(std::uint64_t ticket, Registrar registrar) {
  registrar_ = std::move(registrar);
  if (!working_) {
    working_ = true;
    asio::co_spawn(strand_, Work(), asio::detached);
  }
  while (done_ < ticket) co_await changed_.Wait();
}

asio::awaitable<void> PortRegistrations::Work() {
  for (;;) {
    std::uint64_t ticket;
    std::string port;
    {
      // Port and ticket must be read under one lock, or a new ticket could be paired with the old
      // port.
      std::lock_guard lock(mu_);
      ticket = wanted_.load(std::memory_order_acquire);
      port = wanted_port_;
    }
    if (ticket <= done_) break;
    // Named, not a temporary inside co_await under try: GCC 12 destroys those too early.
    Registrar registrar = registrar_;
    asio::awaitable<void> pass = registrar(port, SupersededFor(ticket));
    bool stopping = false;
    try {
      co_await std::move(pass);
    } catch (...) {
      // The runtime is stopping and takes no more blocking work: every waiter is let go.
      stopping = rt_.stopping();
    }
    // Wishes made during a pass collapse into one: if tickets 2 and 3 arrive while 1 runs, the
    // next pass takes 3 and releases both waiters. The maximum value releases later tickets too.
    done_ = stopping ? std::numeric_limits<std::uint64_t>::max() : ticket;
    changed_.Set();
    changed_.Reset();
    if (stopping) break;
  }
  // Nothing suspends between the check that ends the loop and this line, so a waiter on the strand
  // either finds Work running or starts it anew.
  working_ = false;
}

}  // namespace statusward
