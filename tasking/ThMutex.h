#pragma once
// Named mutexes whose 32-bit lock word may live in memory shared with the
// kernel side. PROVISIONAL: the interface of the mutex classes with a plain
// futex behind it; the synchronisation work replaces the body with the
// owner-mark lock words and the kernel's sleep path.

#include <atomic>
#include <cstdint>

using MutexName = uint32_t;

class BaseMutexClass {
 public:
  void init(MutexName n) {
    lockWord.store(0, std::memory_order_relaxed);
    name = n;
    mutexEventWordP = 0;
  }
  int tryAcquire();
  void release();

  std::atomic<uint32_t> lockWord{0};
  uint32_t name = 0;
  uint32_t mutexEventWordP = 0;
};

class NotGlobalMutexClass : public BaseMutexClass {
 public:
  void acquire();
  int kAcquire() {
    acquire();
    return 0;
  }
};

class ThMutex : public NotGlobalMutexClass {
 public:
  ThMutex() = default;
  explicit ThMutex(MutexName n) { init(n); }
  ThMutex(const ThMutex&) = delete;
  ThMutex& operator=(const ThMutex&) = delete;
};

class StaticThMutex : public ThMutex {
 public:
  void init(MutexName n) { BaseMutexClass::init(n); }
};

// Holds a mutex for a scope.
class ThMutexHolder {
 public:
  explicit ThMutexHolder(NotGlobalMutexClass* m) : m_(m) { m_->acquire(); }
  ~ThMutexHolder() { m_->release(); }
  ThMutexHolder(const ThMutexHolder&) = delete;
  ThMutexHolder& operator=(const ThMutexHolder&) = delete;

 private:
  NotGlobalMutexClass* m_;
};
