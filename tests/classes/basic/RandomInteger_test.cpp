/*
 * Checks the numbers from RandomInteger::allocBatch, with and without a batch for the thread,
 * against the sequence that random() gives from a fixed seed. The fixture records that sequence
 * and then seeds again, so the class draws the same numbers from the start. A batch takes numbers
 * from the generator in blocks of 1022, so the tests check both what the caller received and how
 * far the generator has moved.
 */
#include "classes/basic/RandomInteger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr unsigned SEED = 4242;

// The generator's stream from SEED.
std::vector<int> stream(int n) {
  srandom(SEED);
  std::vector<int> v(n);
  for (int& x : v) x = static_cast<int>(random());
  return v;
}

class RandomIntegerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RandomInteger::classInit();
    // The 4000 recorded numbers cover the largest draw below, 3 × 1022 = 3066. Recording uses up
    // the generator, so without the second srandom the class would start at the 4001st number.
    expected_ = stream(4000);
    srandom(SEED);
  }
  // A batch belongs to its thread and would otherwise stay attached for the next test, which may
  // expect none.
  void TearDown() override { RandomInteger::terminateBatch(); }

  // The generator's next number, read as an index into the expected stream.
  int drawsSoFar() {
    // This draws a number itself and so shifts the sequence, which is why the tests call it last.
    // The index found equals the count of numbers taken before it, and -1 means that the number is
    // not in the recorded part.
    int next = static_cast<int>(random());
    for (int i = 0; i < static_cast<int>(expected_.size()); i++)
      if (expected_[i] == next) return i;
    return -1;
  }

  std::vector<int> expected_;
};

TEST_F(RandomIntegerTest, WithoutBatchDrawsExactlyWhatIsAsked) {
  ASSERT_EQ(threadRandomBatch(), nullptr);
  std::vector<int> out(3000);
  RandomInteger::allocBatch(3000, out.data());
  EXPECT_EQ(out, std::vector<int>(expected_.begin(), expected_.begin() + 3000));
  EXPECT_EQ(drawsSoFar(), 3000);
}

TEST_F(RandomIntegerTest, BatchOf3000RefillsTwice) {
  RandomInteger::initBatch();
  RandomBatch* b = threadRandomBatch();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->count, 1022u);
  EXPECT_EQ(b->pos, 0u);

  std::vector<int> out(3000);
  RandomInteger::allocBatch(3000, out.data());
  EXPECT_EQ(out, std::vector<int>(expected_.begin(), expected_.begin() + 3000));
  // One fill at init and two refills: 3 × 1022 numbers drawn, 956 of the last block used.
  EXPECT_EQ(b->pos, 956u);
  EXPECT_EQ(drawsSoFar(), 3 * 1022);
}

TEST_F(RandomIntegerTest, SmallDrawsContinueTheBlockAndRefillWhenItEmpties) {
  RandomInteger::initBatch();
  RandomBatch* b = threadRandomBatch();
  std::vector<int> got;
  // 1 + 10 + 1011 = 1022. Taking the last number triggers the next fill without waiting for
  // another request, hence two blocks drawn.
  for (int n : {1, 10, 1011}) {  // exactly one block
    std::vector<int> out(n);
    RandomInteger::allocBatch(n, out.data());
    got.insert(got.end(), out.begin(), out.end());
  }
  EXPECT_EQ(got, std::vector<int>(expected_.begin(), expected_.begin() + 1022));
  EXPECT_EQ(b->pos, 0u);  // used up, so refilled at once
  EXPECT_EQ(drawsSoFar(), 2 * 1022);
}

TEST_F(RandomIntegerTest, TerminateDetachesTheBatch) {
  RandomInteger::initBatch();
  ASSERT_NE(threadRandomBatch(), nullptr);
  RandomInteger::terminateBatch();
  EXPECT_EQ(threadRandomBatch(), nullptr);
  RandomInteger::terminateBatch();  // a second call finds nothing to free
  EXPECT_EQ(threadRandomBatch(), nullptr);
}

TEST_F(RandomIntegerTest, ThreadsWithAndWithoutBatchesShareTheGenerator) {
  constexpr int threads = 6, perThread = 2500;
  std::vector<std::vector<int>> out(threads, std::vector<int>(perThread));
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++)
    ts.emplace_back([&, t] {
      EXPECT_EQ(threadRandomBatch(), nullptr);  // batches are per thread
      bool batched = t % 2 == 0;
      if (batched) RandomInteger::initBatch();
      // Ten calls of 250. After four calls a batch has 1022 - 1000 = 22 numbers left, so the fifth
      // crosses a refill while other threads draw too.
      for (int i = 0; i < perThread; i += 250) RandomInteger::allocBatch(250, &out[t][i]);
      // Each thread has to free its own batch, since terminateBatch works on the calling thread.
      if (batched) RandomInteger::terminateBatch();
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(threadRandomBatch(), nullptr);
  // Which thread gets which numbers depends on scheduling, so the recorded sequence cannot be
  // compared here. random() does not return negative numbers.
  for (const auto& v : out)
    for (int x : v) ASSERT_GE(x, 0);
}

}  // namespace
