#pragma once
// A sparse histogram: weights summed per bucket of a fixed width, with a
// summary (range, most common, mean, median, 99th percentile) printed as dump
// output. Not locked; the owner serialises updates and dumps.

#include <cstdint>

class Histogram {
 public:
  static constexpr int chainCount = 1024;  // chain = low 10 bits of the key

  struct Bucket {
    int32_t key;
    double count;
    Bucket* next;
  };
  struct SortedBucket {
    int32_t key;
    double count;
  };

  explicit Histogram(double width);
  ~Histogram();
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void increment(double value, double weight);
  void sort();
  void dsummarize(const char* title);

  double total = 0;
  SortedBucket* sorted = nullptr;  // by key; null until sort(), dropped by increment()
  double width;
  uint32_t keyCount = 0;
  Bucket* chains[chainCount] = {};
};
