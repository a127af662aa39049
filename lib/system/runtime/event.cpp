#include "runtime/event.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace runtime {
namespace asio = boost::asio;

Event::~Event() { Cancel(); }

void Event::Set() {
  Waiter* woken;
  {
    std::lock_guard lock(state_->mu);
    if (state_->set) return;
    state_->set = true;
    woken = std::exchange(state_->waiters, {}).head;
  }
  CompleteAll(woken, true);
}

void Event::Reset() {
  std::lock_guard lock(state_->mu);
  state_->set = false;
}

bool Event::is_set() const {
  std::lock_guard lock(state_->mu);
  return state_->set;
}

void Event::Cancel() { CompleteAll(TakeWaiters(), false); }

Event::Waiter* Event::TakeWaiters() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->waiters, {}).head;
}

void Event::Enqueue(Waiter& w) {
  std::unique_lock lock(state_->mu);
  if (state_->set) {
    lock.unlock();
    Complete(w, true);
    return;
  }
  w.id = ++state_->next_id;
  if (w.slot.is_connected()) {
    w.slot.assign([state = std::weak_ptr<State>(state_), id = w.id](asio::cancellation_type) { Drop(state, id); });
  }
  Queue& q = state_->waiters;
  (q.tail != nullptr ? q.tail->next : q.head) = &w;
  q.tail = &w;
}

// From the waiter's own cancellation, whose handler is running: the slot is left alone.
void Event::Drop(const std::weak_ptr<State>& weak, std::uint64_t id) {
  auto state = weak.lock();
  if (!state) return;
  Waiter* dropped = nullptr;
  {
    std::lock_guard lock(state->mu);
    Queue& q = state->waiters;
    Waiter* before = nullptr;
    for (Waiter* w = q.head; w != nullptr; before = w, w = w->next) {
      if (w->id != id) continue;
      (before != nullptr ? before->next : q.head) = w->next;
      if (q.tail == w) q.tail = before;
      dropped = w;
      break;
    }
  }
  if (dropped == nullptr) return;
  dropped->slot = {};
  Complete(*dropped, false);
}

// Waiters taken off the queue: each one's successor is read before it is completed, as a completed
// waiter may resume (and its frame go) at once on another thread.
void Event::CompleteAll(Waiter* first, bool set) {
  while (first != nullptr) {
    Waiter* next = first->next;
    Complete(*first, set);
    first = next;
  }
}

// Never inline: the waiter resumes on its own executor, after the caller (who may hold locks of its
// own) has returned. Its cancellation handler is taken down there too, where cancellations of the
// waiter are emitted, not on the caller's thread. The waiter is not touched after the post.
void Event::Complete(Waiter& w, bool set) {
  asio::post(w.ex, [h = std::move(*w.handler), slot = w.slot, set]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(h)(set);
  });
}

}  // namespace runtime
