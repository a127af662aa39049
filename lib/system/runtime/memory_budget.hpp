// Bytes that many connections draw from together (request bodies, messages being read, replies):
// charged before they are buffered, refunded when freed, so that many peers sending large messages at
// once cannot swell the process past a bound.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace runtime {

class MemoryBudget {
 public:
  constexpr explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  // Applies to charges from now on; what is held stays held.
  void SetLimit(std::size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // False, charging nothing, when `n` more bytes would go past the limit.
  bool TryCharge(std::size_t n) {
    const std::size_t limit = limit_.load(std::memory_order_relaxed);
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit - std::min(used, limit)) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Refund(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
};

// What one holder (a request, a connection) has of a budget, given back when it is destroyed.
class BudgetCharge {
 public:
  explicit BudgetCharge(MemoryBudget& budget) : budget_(budget) {}
  ~BudgetCharge() { Release(); }
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;

  // Raises what is held to `bytes`; false (holding as before) when the budget has no room.
  bool HoldAtLeast(std::size_t bytes) {
    if (bytes <= held_) return true;
    if (!budget_.TryCharge(bytes - held_)) return false;
    held_ = bytes;
    return true;
  }
  // Lowers what is held to `bytes` (nothing when it holds no more than that).
  void LowerTo(std::size_t bytes) {
    if (bytes >= held_) return;
    budget_.Refund(held_ - bytes);
    held_ = bytes;
  }
  void Release() { LowerTo(0); }
  std::size_t held() const { return held_; }

 private:
  MemoryBudget& budget_;
  std::size_t held_ = 0;
};

}  // namespace runtime
