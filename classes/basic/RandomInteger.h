#pragma once
// Pseudo-random 32-bit numbers from the C library's random(), seeded once and
// drawn only under the class mutex. A thread that needs many numbers keeps a
// batch of its own and refills it in one locked pass.

#include <cstdint>

#include "tasking/sync/LockRanks.h"

// A thread's batch: 4096 bytes.
struct RandomBatch {
  uint32_t count;            // numbers the block holds (batchCount)
  uint32_t pos;              // next number to hand out
  int32_t numbers[1022];
};
static_assert(sizeof(RandomBatch) == 4096);

class RandomInteger {
 public:
  static constexpr uint32_t batchCount = 1022;

  static void classInit();
  // Gives the calling thread a full batch; without memory it goes on without.
  static void initBatch();
  static void refillBatch(RandomBatch* block);
  static void allocBatch(int n, int* out);
  static void terminateBatch();

  static RankedMutex<RankRandomInteger> randMutex;
};

// The calling thread's batch (null when it has none).
RandomBatch* threadRandomBatch();
void setThreadRandomBatch(RandomBatch* block);
