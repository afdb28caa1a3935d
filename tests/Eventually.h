#pragma once
// Waits, in small steps and for a bounded time, until a condition that
// another thread or process makes true holds. A test that needs it to hold
// asserts on the result; nothing waits without a bound.

#include <chrono>
#include <thread>

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}
