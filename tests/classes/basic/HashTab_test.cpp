/*
 * Checks a chained hash table whose bucket is the sum of the key's four bytes modulo the table
 * size, and whose insert returns that bucket.
 */
#include "classes/basic/HashTab.h"

#include <gtest/gtest.h>

namespace {

TEST(HashTab, BucketIsTheSumOfTheKeyBytes) {
  struct Case {
    unsigned key, n, want;
  } cases[] = {
      {0x04030201, 7, 3},  // bytes 1, 2, 3, 4: 10 mod 7
      {0, 7, 0},
      {0xFFFFFFFF, 1000, 1020 % 1000},
      {0x00000100, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(HashTab::hash_func(c.key, c.n), c.want);
  }
}

TEST(HashTab, InsertFindAndRemoveAlongOneChain) {
  Errno err = -1;
  HashTab t(7, &err);
  ASSERT_EQ(err, 0);
  // 0x04030201 and 0x0A000000 both sum to 10: one chain, newest first.
  HashObj a{0x04030201}, b{0x0A000000}, c{0x04030201}, other{1};
  EXPECT_EQ(t.insert(&a), 3u);
  EXPECT_EQ(t.insert(&b), 3u);
  EXPECT_EQ(t.insert(&c), 3u);
  EXPECT_EQ(t.insert(&other), 1u);
  // Equal keys may coexist: c went in last, so it hides a until it is removed.
  EXPECT_EQ(t.find(0x04030201), &c);
  EXPECT_EQ(t.find(0x0A000000), &b);
  EXPECT_EQ(t.find(0x0B000000), nullptr);

  // Takes out one object per call, the newest match, and clears its link; -1 means no match is
  // left.
  EXPECT_EQ(t.remove(0x04030201), 0);
  EXPECT_EQ(c.next, nullptr);
  EXPECT_EQ(t.find(0x04030201), &a);
  EXPECT_EQ(t.remove(0x0A000000), 0);
  EXPECT_EQ(t.find(0x04030201), &a);
  EXPECT_EQ(t.remove(0x04030201), 0);
  EXPECT_EQ(t.remove(0x04030201), -1);
  EXPECT_EQ(t.find(1), &other);
}

}  // namespace
