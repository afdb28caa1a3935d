/*
 * Compares the text a histogram prints, and the key order it builds, with worked-out results. A
 * Histogram is made with a bucket width, filled through increment, and then read through summary,
 * which captures what dsummarize writes to the thread's dump stream. The expected strings fix how
 * a value is rounded to a bucket, how many decimals the width gives, and what the percentiles do
 * when counts truncate.
 */
#include "classes/basic/Histogram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "classes/basic/DumpOutput.h"

namespace {

// The summary as the dump stream receives it.
std::string summary(Histogram& h, const char* title) {
  // open_memstream allocates buf and completes it together with len when the stream is closed. So
  // the stream is detached from the dump and closed before the text is read, and buf is freed only
  // after it has been copied.
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  setThreadDumpStream(f);
  h.dsummarize(title);
  setThreadDumpStream(nullptr);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(Histogram, EmptyHasNoData) {
  Histogram h(1);
  EXPECT_EQ(summary(h, "nothing"), "Summary of nothing:\n  No data in histogram\n");
}

TEST(Histogram, SummaryOfWholeWidth) {
  Histogram h(1);
  // Values go to the nearest key: 2.0 and 2.2 both land on 2 and 9.6 lands on 10, so five values
  // give four keys.
  for (double v : {1.0, 2.0, 2.2, 3.0, 9.6}) h.increment(v, 1);
  EXPECT_EQ(h.keyCount, 4u);
  EXPECT_EQ(summary(h, "lease renewals"),
            "Summary of lease renewals:\n"
            "  Number of keys = 4, total count 5\n"
            "  Min 1 Max 10, Most common 2 (2)\n"
            "  Mean 4, Median 2, 99th 10\n");  // mean 3.6
}

TEST(Histogram, WidthSetsTheDecimals) {
  Histogram h(0.05);
  // With width 0.05, 0.12 is 2.4 widths and rounds to 2, so it joins 0.1 under the key printed as
  // 0.10.
  for (double v : {0.1, 0.12, 0.3}) h.increment(v, 1);
  EXPECT_EQ(summary(h, "t"),
            "Summary of t:\n"
            "  Number of keys = 2, total count 3\n"
            "  Min 0.10 Max 0.30, Most common 0.10 (2)\n"
            "  Mean 0.17, Median 0.10, 99th 0.30\n");

  struct {
    double width;
    const char* max;
  } cases[] = {{10, "10"}, {0.5, "0.5"}, {0.001, "0.001"}, {0.0001, "0.0001"}, {0.00001, "0.00001"}};
  for (auto c : cases) {
    Histogram w(c.width);
    w.increment(c.width, 1);
    std::string s = summary(w, "w");
    // The comma ends the searched number, so "0.50" would not pass for "0.5".
    EXPECT_NE(s.find(std::string("Max ") + c.max + ","), std::string::npos) << s;
  }
}

TEST(Histogram, FractionalWeightsNeverReachTheMedian) {
  Histogram h(1);
  // The total keeps the fractions, 3 × 0.5 = 1.5, and prints as 2, while each key's own count
  // stays 0.
  for (double v : {1.0, 2.0, 3.0}) h.increment(v, 0.5);
  // Counts truncate to 0: the percentiles fall back to the largest key.
  EXPECT_EQ(summary(h, "f"),
            "Summary of f:\n"
            "  Number of keys = 3, total count 2\n"
            "  Min 1 Max 3, Most common 1 (0)\n"
            "  Mean 0, Median 3, 99th 3\n");
}

TEST(Histogram, NegativeKeysSortSignedAndShareChains) {
  Histogram h(1);
  h.increment(-3, 1);    // (-3 + 0.5) truncates toward zero: key -2
  h.increment(5, 2);
  h.increment(1029, 1);  // key 1029 shares the chain of key 5
  h.increment(5, 1);
  EXPECT_EQ(h.keyCount, 3u);
  EXPECT_EQ(h.total, 5);
  h.sort();
  ASSERT_NE(h.sorted, nullptr);
  EXPECT_EQ(h.sorted[0].key, -2);
  EXPECT_EQ(h.sorted[1].key, 5);
  EXPECT_EQ(h.sorted[1].count, 3);
  EXPECT_EQ(h.sorted[2].key, 1029);
  h.increment(0, 1);
  EXPECT_EQ(h.sorted, nullptr);  // stale order is dropped
  // No sort call follows the last increment, so the summary has to find the smallest and largest
  // keys by itself.
  EXPECT_NE(summary(h, "n").find("Min -2 Max 1029, Most common 5 (3)"), std::string::npos);
}

}  // namespace
