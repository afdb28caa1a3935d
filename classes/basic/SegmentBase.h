#pragma once
// Where the daemon's shared segment lies. Every process maps it at the same
// address, so the daemon and the command programs (which map it) and the
// module (to which the daemon defines it) keep the one address here. Any
// thread reads it while another may set or clear it: a change is published
// with everything written to the segment before it.

#include <atomic>

struct Shared;

class SegmentBase {
 public:
  Shared* load() const { return p_.load(std::memory_order_acquire); }
  operator Shared*() const { return load(); }
  Shared* operator->() const { return load(); }
  SegmentBase& operator=(Shared* s) {
    p_.store(s, std::memory_order_release);
    return *this;
  }

 private:
  std::atomic<Shared*> p_{nullptr};
};

// The segment's address in this process; null while none is mapped (or, in
// the module, defined).
extern SegmentBase SharedSegmentBase;
