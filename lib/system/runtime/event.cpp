#include "runtime/event.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace runtime {
namespace asio = boost::asio;

Event::~Event() {
  for (auto& w : TakeWaiters()) Complete(std::move(w), false);
}

void Event::Set() {
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    woken.swap(waiters_);
  }
  for (auto& w : woken) {
    if (w.slot.is_connected()) w.slot.clear();
    Complete(std::move(w), true);
  }
}

void Event::Reset() {
  std::lock_guard lock(mu_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Event::Cancel() {
  for (auto& w : TakeWaiters()) Complete(std::move(w), false);
}

std::vector<Event::Waiter> Event::TakeWaiters() {
  std::vector<Waiter> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(waiters_);
  }
  for (auto& w : taken)
    if (w.slot.is_connected()) w.slot.clear();
  return taken;
}

void Event::Enqueue(Waiter w) {
  std::unique_lock lock(mu_);
  if (set_) {
    lock.unlock();
    Complete(std::move(w), true);
    return;
  }
  w.id = ++next_id_;
  if (w.slot.is_connected()) {
    w.slot.assign([this, id = w.id](asio::cancellation_type) { Drop(id); });
  }
  waiters_.push_back(std::move(w));
}

// From the waiter's own cancellation: its slot handler is running, so the slot is left alone.
void Event::Drop(std::uint64_t id) {
  Waiter dropped;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return;
    dropped = std::move(*it);
    waiters_.erase(it);
  }
  dropped.slot = {};
  Complete(std::move(dropped), false);
}

// Never inline: the waiter resumes on its own executor, after the caller (who may hold locks of its
// own) has returned.
void Event::Complete(Waiter w, bool set) {
  auto ex = w.work;
  asio::post(ex, [h = std::move(w.handler), work = std::move(w.work), set]() mutable { std::move(*h)(set); });
}

}  // namespace runtime
