#pragma once
// Waits, in small steps, until a condition that another thread or process
// makes true holds. eventually waits without a bound unless the caller gives
// one (a clean-up that must go on either way), so a slow machine delays a test
// but never fails it; a wait that goes on long says where it waits, once, so
// that a test the runner stops shows what it was waiting for. waitUntil is the
// same wait for a step that returns nothing.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <source_location>
#include <thread>

inline constexpr std::chrono::milliseconds NoLimit = std::chrono::milliseconds::max();

// Looks again every step; a condition that costs more to test takes a longer one.
template <typename Pred>
bool eventuallyEvery(std::chrono::milliseconds step, Pred pred, std::chrono::milliseconds limit = NoLimit,
                     std::source_location at = std::source_location::current()) {
  const auto start = std::chrono::steady_clock::now();
  const auto told = start + std::chrono::seconds(60);
  bool said = false;
  for (;;) {
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (limit != NoLimit && now - start >= limit) return pred();
    if (!said && now >= told) {
      std::fprintf(stderr, "still waiting at %s:%u\n", at.file_name(), unsigned(at.line()));
      said = true;
    }
    std::this_thread::sleep_for(step);
  }
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = NoLimit,
                std::source_location at = std::source_location::current()) {
  return eventuallyEvery(std::chrono::milliseconds(1), pred, limit, at);
}

template <typename Pred>
void waitUntil(Pred pred, std::source_location at = std::source_location::current()) {
  eventually(pred, NoLimit, at);
}

// Waits, without a bound, until another thread sets flag.
inline void waitUntil(const std::atomic<bool>& flag, std::source_location at = std::source_location::current()) {
  waitUntil([&] { return flag.load(); }, at);
}
