/*
 * Sums weights per rounded key in hashed chains and turns them into a key-ordered array only when
 * a summary needs one. Each new weight drops that array, so a repeated summary without new data
 * reuses it. Keys stay whole numbers until printing, where multiplying by width gives back values.
 */
#include "classes/basic/Histogram.h"

#include <algorithm>

#include "classes/basic/DumpOutput.h"

Histogram::Histogram(double w) : width(w) {}

Histogram::~Histogram() {
  delete[] sorted;
  for (Bucket*& head : chains)
    while (Bucket* b = head) {
      head = b->next;
      delete b;
    }
}

void Histogram::increment(double value, double weight) {
  delete[] sorted;
  sorted = nullptr;
  total += weight;
  // Buckets centre on multiples of width: 1.3 at width 0.5 gives (1.3 + 0.25) / 0.5 = 3.1, key 3,
  // printed as 1.5.
  int32_t key = static_cast<int32_t>((value + width * 0.5) / width);
  // The unsigned cast keeps the index in range for negative keys: -1 lands in chain 1023.
  Bucket*& head = chains[static_cast<uint32_t>(key) % chainCount];
  for (Bucket* b = head; b != nullptr; b = b->next)
    if (b->key == key) {
      b->count += weight;
      return;
    }
  head = new Bucket{key, weight, head};
  keyCount++;
}

void Histogram::sort() {
  delete[] sorted;
  sorted = nullptr;
  if (keyCount == 0) return;
  sorted = new SortedBucket[keyCount];
  uint32_t n = 0;
  for (Bucket* head : chains)
    for (Bucket* b = head; b != nullptr; b = b->next) sorted[n++] = {b->key, b->count};
  std::sort(sorted, sorted + n,
            [](const SortedBucket& a, const SortedBucket& b) { return a.key < b.key; });
}

namespace {

int decimalsFor(double width) {
  if (width >= 1) return 0;
  if (width >= 0.1) return 1;
  if (width >= 0.01) return 2;
  if (width >= 0.001) return 3;
  if (width >= 0.0001) return 4;
  return 5;
}

}  // namespace

void Histogram::dsummarize(const char* title) {
  if (sorted == nullptr) sort();
  dprintf("Summary of %s:\n", title);
  if (keyCount == 0) {
    dprintf("  No data in histogram\n");
    return;
  }

  int32_t minKey = sorted[0].key;
  int32_t maxKey = sorted[keyCount - 1].key;
  int32_t commonKey = maxKey, medianKey = maxKey, p99Key = maxKey;
  int commonCount = -1;
  bool medianFound = false, p99Found = false;
  double weighted = 0, cumulative = 0;
  // Ascending keys let one pass find the percentiles: weights 1, 1 and 2 on keys 1, 2 and 5 total
  // 4, so the median is key 2, where the sum reaches 2, and the 99th is key 5, past 3.96.
  for (uint32_t i = 0; i < keyCount; i++) {
    int32_t key = sorted[i].key;
    int c = static_cast<int>(sorted[i].count);
    // Strictly greater, so the smallest key wins a tie.
    if (c > commonCount) {
      commonCount = c;
      commonKey = key;
    }
    weighted += static_cast<double>(key) * c;
    cumulative += c;
    if (!medianFound && cumulative >= total * 0.5) {
      medianKey = key;
      medianFound = true;
    }
    if (!p99Found && cumulative >= total * 99 / 100) {
      p99Key = key;
      p99Found = true;
    }
  }
  double mean = weighted / total;
  int d = decimalsFor(width);

  dprintf("  Number of keys = %d, total count %.0f\n", static_cast<int>(keyCount), total);
  dprintf("  Min %.*f Max %.*f, Most common %.*f (%d)\n", d, minKey * width, d, maxKey * width, d,
          commonKey * width, commonCount);
  dprintf("  Mean %.*f, Median %.*f, 99th %.*f\n", d, mean * width, d, medianKey * width, d,
          p99Key * width);
}
