// Service 10's records through their field tables: RecLockFlock (64 bytes,
// the lock record at 16) and RecLockRetry (16) in both byte orders, the
// requester's word and sequence never turned, short bodies refused.

#include <gtest/gtest.h>

#include <cstring>

#include "openfile/RecLock.h"

namespace {

// Builds one answer with a recognisable value in nearly every field, which the tests export to
// bytes, check at fixed offsets and import again. For the other byte order they reverse the fields
// in a copy of those bytes and expect the import to restore the same answer. The negative l_pid
// shows that the sign survives the trip.
RecLockAnswer sample() {
  RecLockAnswer a{};
  a.uword = 0x1122334455667788ull;
  a.rlseq = 0x01020304u;
  a.result = 11;
  a.lock.l_type = 1;
  a.lock.l_whence = 0;
  a.lock.l_sysid = 0x0A000003u;
  a.lock.l_pid = -5;
  a.lock.l_kword = 0xCAFEu;
  a.lock.l_start = 100;
  a.lock.l_len = 0;
  a.lock.l_owner = 0x77u;
  return a;
}

// Copies the bytes out instead of casting the pointer, so a read at any offset is free of
// alignment and aliasing trouble. The caller picks T to match the field's width in the record.
template <typename T>
T at(const char* b, int off) {
  T v;
  memcpy(&v, b + off, sizeof v);
  return v;
}

TEST(RecLockRecords, FlockIsPinnedAndReadBackInBothOrders) {
  const RecLockAnswer a = sample();
  char b[RecLockFlockBytes];
  ASSERT_EQ(recLockExport(RecLockFlock, a, b), 64);
  EXPECT_EQ(at<uint64_t>(b, 0), a.uword);
  EXPECT_EQ(at<uint32_t>(b, 8), a.rlseq);
  EXPECT_EQ(at<int32_t>(b, 12), 11);
  EXPECT_EQ(at<uint16_t>(b, 16), 1);
  EXPECT_EQ(at<uint32_t>(b, 20), 0x0A000003u);
  // Read as eight bytes, so the export must carry the sign through the whole field: a
  // zero-extended 32-bit -5 would read back as 4294967291.
  EXPECT_EQ(at<int64_t>(b, 24), -5);
  EXPECT_EQ(at<uint32_t>(b, 32), 0u);  // reserved
  EXPECT_EQ(at<uint32_t>(b, 36), 0xCAFEu);
  EXPECT_EQ(at<uint64_t>(b, 40), 100u);
  EXPECT_EQ(at<uint64_t>(b, 56), 0x77u);

  RecLockAnswer same;
  ASSERT_EQ(recLockImport(RecLockFlock, false, b, 64, &same), E_OK);
  // Compares the whole structure at once, which also covers l_whence and l_len, not checked by
  // offset above.
  EXPECT_EQ(memcmp(&same, &a, sizeof a), 0);

  // The other order: every field but the word and the sequence reversed.
  char o[RecLockFlockBytes];
  memcpy(o, b, sizeof o);
  // Reverses w bytes in place: on a little-endian host {12, 4} turns the result 0B 00 00 00 into
  // 00 00 00 0B. The pairs below cover bytes 12 to 63 without a gap; a field left out would be
  // turned wrongly by the import.
  auto rev = [&](int off, int w) { std::reverse(o + off, o + off + w); };
  for (auto [off, w] : {std::pair{12, 4}, {16, 2}, {18, 2}, {20, 4}, {24, 8}, {32, 4}, {36, 4}, {40, 8},
                        {48, 8}, {56, 8}})
    rev(off, w);
  RecLockAnswer turned;
  ASSERT_EQ(recLockImport(RecLockFlock, true, o, 64, &turned), E_OK);
  EXPECT_EQ(memcmp(&turned, &a, sizeof a), 0);
}

TEST(RecLockRecords, RetryIsPinnedAndShortBodiesAreRefused) {
  const RecLockAnswer a = sample();
  char b[RecLockRetryBytes];
  ASSERT_EQ(recLockExport(RecLockRetry, a, b), 16);
  EXPECT_EQ(at<uint64_t>(b, 0), a.uword);
  EXPECT_EQ(at<uint32_t>(b, 8), a.rlseq);
  char o[16];
  memcpy(o, b, 16);
  // Only the result, bytes 12 to 15, is reversed; the twelve bytes before it must come back as
  // they were written.
  std::reverse(o + 12, o + 16);
  RecLockAnswer turned;
  ASSERT_EQ(recLockImport(RecLockRetry, true, o, 16, &turned), E_OK);
  EXPECT_EQ(turned.uword, a.uword);
  EXPECT_EQ(turned.rlseq, a.rlseq);
  EXPECT_EQ(turned.result, 11);

  // The buffer is as long as the larger record, so the refusals below come from the length passed
  // in and not from a lack of bytes.
  char big[RecLockFlockBytes] = {};
  struct Case {
    uint8_t type;
    int len;
  } shortOnes[] = {{RecLockRetry, 15}, {RecLockRetry, 0}, {RecLockFlock, 63}, {RecLockFlock, 16}};
  // 15 and 63 are each one byte short of their record. 16 bytes would do for a RecLockRetry but
  // not for a RecLockFlock, so the limit has to follow the type.
  for (const Case& c : shortOnes)
    EXPECT_EQ(recLockImport(c.type, false, big, c.len, &turned), E_BADMSG) << int(c.type) << " " << c.len;
  // A null body is refused even when the length given with it is right.
  EXPECT_EQ(recLockImport(RecLockFlock, false, nullptr, 64, &turned), E_BADMSG);
}

}  // namespace
