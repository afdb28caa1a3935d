#pragma once
// Waits, in small steps, until a condition that another thread or process
// makes true holds. eventually gives up after a bound and says whether the
// condition came true, for a test that asserts on it; waitUntil has no bound,
// for a step the test cannot go on without.

#include <atomic>
#include <chrono>
#include <thread>

// Looks again every step; a condition that costs more to test takes a longer one.
template <typename Pred>
bool eventuallyEvery(std::chrono::milliseconds step, Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  return eventuallyEvery(std::chrono::milliseconds(1), pred, limit);
}

template <typename Pred>
void waitUntil(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Waits, without a bound, until another thread sets flag.
inline void waitUntil(const std::atomic<bool>& flag) {
  waitUntil([&] { return flag.load(); });
}
