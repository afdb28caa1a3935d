#pragma once
// Configuration values that the live configuration command ("zvctl
// setCfgValue") changes while every thread of the daemon reads them. A
// number is read and written whole, relaxed: a reader sees the old value or
// the new one, and no value orders other memory. A text is copied under its
// own lock.

#include <mutex>
#include <string>

#include "tasking/sync/LockRanks.h"

// Loads and stores of a value that another thread may change at any time.
template <typename T>
T liveLoad(const T* p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T>
void liveStore(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

template <typename T>
class Live {
 public:
  constexpr Live() = default;
  // A copy would be a read and a write of its own; to pass a value (to
  // printf, say), load() it.
  Live(const Live&) = delete;
  Live& operator=(const Live& o) {
    liveStore(&v_, o.load());
    return *this;
  }

  operator T() const { return liveLoad(&v_); }
  T load() const { return liveLoad(&v_); }
  Live& operator=(T v) {
    liveStore(&v_, v);
    return *this;
  }
  // The word itself, for the key table; every access goes through
  // liveLoad and liveStore.
  constexpr T* raw() { return &v_; }

 private:
  T v_{};
};

class LiveText {
 public:
  std::string get() const {
    std::lock_guard hold(m_);
    return s_;
  }
  void set(const std::string& s) {
    std::lock_guard hold(m_);
    s_ = s;
  }

 private:
  mutable RankedStdMutex<RankLiveText> m_{"Live text"};
  std::string s_;
};
