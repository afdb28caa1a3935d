/*
 * Serves random numbers from the C library's one generator, either straight from it or through a
 * batch the thread owns. classInit must run first, since it sets up the mutex and the seed. A
 * thread with a batch takes the mutex only to refill it; one without takes it for each allocBatch
 * call. initBatch and terminateBatch bracket a thread's use of a batch.
 */
#include "classes/basic/RandomInteger.h"

#include <cstdlib>
#include <new>

#include "classes/basic/HiResTime.h"
#include "classes/basic/Trace.h"

RankedMutex<RankRandomInteger> RandomInteger::randMutex;

namespace {
// Stands in for the batch field of the thread descriptor.
thread_local RandomBatch* threadBatch = nullptr;
}  // namespace

RandomBatch* threadRandomBatch() { return threadBatch; }
void setThreadRandomBatch(RandomBatch* block) { threadBatch = block; }

void RandomInteger::classInit() {
  randMutex.init(MutexNameRandomInteger);
  const HiResTime now = HiResTime::now();
  uint32_t micros = now.nanoseconds / 1000;
  srandom((micros >> 15) ^ now.seconds);
}

void RandomInteger::initBatch() {
  RandomBatch* block = new (std::nothrow) RandomBatch;
  if (block == nullptr) return;
  block->count = batchCount;
  refillBatch(block);
  // Attached only once filled, so allocBatch finds a valid count and position. An earlier batch is
  // not freed here, so a thread calls this once before terminateBatch.
  setThreadRandomBatch(block);
  TRACE(TRC_BASIC, 2, 0x30700810, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)),
        block->count);
}

void RandomInteger::refillBatch(RandomBatch* block) {
  // Held for the whole refill; callers must not already hold randMutex.
  ThMutexHolder hold(&randMutex);
  for (uint32_t i = 0; i < block->count; i++) block->numbers[i] = static_cast<int32_t>(random());
  block->pos = 0;
}

void RandomInteger::allocBatch(int n, int* out) {
  RandomBatch* block = threadRandomBatch();
  if (block == nullptr) {
    ThMutexHolder hold(&randMutex);
    for (int i = 0; i < n; i++) out[i] = static_cast<int>(random());
    return;
  }
  int done = 0;
  while (done < n) {
    uint32_t take = block->count - block->pos;
    if (take > static_cast<uint32_t>(n - done)) take = n - done;
    for (uint32_t i = 0; i < take; i++) out[done + i] = block->numbers[block->pos + i];
    block->pos += take;
    done += take;
    // Refilled as soon as it is empty, so pos is below count on each entry. With 10 numbers left
    // and n = 15, the first pass copies 10 and refills, the second copies 5.
    if (block->pos >= block->count) refillBatch(block);
  }
}

void RandomInteger::terminateBatch() {
  RandomBatch* block = threadRandomBatch();
  if (block == nullptr) return;
  TRACE(TRC_BASIC, 2, 0x30700811, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)));
  // Detached before the delete, so later calls on this thread fall back to drawing under the
  // mutex.
  setThreadRandomBatch(nullptr);
  delete block;
}
