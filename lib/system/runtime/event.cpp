#include "runtime/event.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace runtime {
namespace asio = boost::asio;

Event::~Event() { Cancel(); }

void Event::Set() {
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(state_->mu);
    if (state_->set) return;
    state_->set = true;
    woken.swap(state_->waiters);
  }
  for (auto& w : woken) Complete(std::move(w), true);
}

void Event::Reset() {
  std::lock_guard lock(state_->mu);
  state_->set = false;
}

bool Event::is_set() const {
  std::lock_guard lock(state_->mu);
  return state_->set;
}

void Event::Cancel() {
  for (auto& w : TakeWaiters()) Complete(std::move(w), false);
}

std::vector<Event::Waiter> Event::TakeWaiters() {
  std::vector<Waiter> taken;
  std::lock_guard lock(state_->mu);
  taken.swap(state_->waiters);
  return taken;
}

void Event::Enqueue(Waiter w) {
  std::unique_lock lock(state_->mu);
  if (state_->set) {
    lock.unlock();
    Complete(std::move(w), true);
    return;
  }
  w.id = ++state_->next_id;
  if (w.slot.is_connected()) {
    w.slot.assign([state = std::weak_ptr<State>(state_), id = w.id](asio::cancellation_type) { Drop(state, id); });
  }
  state_->waiters.push_back(std::move(w));
}

// From the waiter's own cancellation, whose handler is running: the slot is left alone.
void Event::Drop(const std::weak_ptr<State>& weak, std::uint64_t id) {
  auto state = weak.lock();
  if (!state) return;
  Waiter dropped;
  {
    std::lock_guard lock(state->mu);
    auto it = std::find_if(state->waiters.begin(), state->waiters.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == state->waiters.end()) return;
    dropped = std::move(*it);
    state->waiters.erase(it);
  }
  dropped.slot = {};
  Complete(std::move(dropped), false);
}

// Never inline: the waiter resumes on its own executor, after the caller (who may hold locks of its
// own) has returned. Its cancellation handler is taken down there too, where cancellations of the
// waiter are emitted, not on the caller's thread.
void Event::Complete(Waiter w, bool set) {
  auto ex = w.work;
  asio::post(ex, [h = std::move(w.handler), slot = w.slot, work = std::move(w.work), set]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(*h)(set);
  });
}

}  // namespace runtime
