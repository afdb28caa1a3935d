/*
 * Takes and frees the lock word with atomic operations, entering the kernel only to sleep or to
 * wake a sleeper.
 */
#include "tasking/ThMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// Lock word: 0 free, 2 held, 3 held with sleepers (provisional encoding).
int BaseMutexClass::tryAcquire() {
  uint32_t expected = 0;
  return lockWord.compare_exchange_strong(expected, 2, std::memory_order_acquire) ? 1 : 0;
}

void NotGlobalMutexClass::acquire() {
  uint32_t expected = 0;
  if (lockWord.compare_exchange_strong(expected, 2, std::memory_order_acquire)) return;
  // A woken thread also stores 3, since others may still sleep; FUTEX_WAIT returns at once if the
  // word has changed from 3.
  while (lockWord.exchange(3, std::memory_order_acquire) != 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&lockWord), FUTEX_WAIT, 3, nullptr, nullptr, 0);
}

void BaseMutexClass::release() {
  if (lockWord.exchange(0, std::memory_order_release) == 3)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&lockWord), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}
