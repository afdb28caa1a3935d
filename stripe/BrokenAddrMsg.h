#pragma once
// The report of disk addresses that an inode traversal's work item found
// (blocks whose replicas failed, or the blocks a file-id lookup seeks):
// records collected in a buffer of one work item's thread, handed to the
// traversal's master whenever the buffer fills and when the item ends.
//
// Records, in the sender's byte order; each inode record is followed by its
// nDA entries:
//
//   inode record (24 bytes)         entry (40 bytes)
//    0  i64 inode (sign-extended)    0  i64 blockNo
//    8  i32 snapId                   8  RepDiskAddr (28 bytes, addresses
//   12  i32 nDA                         big-endian)
//   16  i32 fileType (inode status) 36  u8 the fsDiskAddr's subblock count,
//   20  4 bytes padding                 then a zero byte
//                                   38  2 bytes padding
//
// Not locked: one thread owns a report.

#include <cstdint>
#include <cstring>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "fs/fsDiskAddr.h"

class StripeGroup;

struct BrokenAddrInodeRec {
  int64_t inode;
  int32_t snapId;
  int32_t nDA;
  int32_t fileType;
  int32_t pad;
};
static_assert(sizeof(BrokenAddrInodeRec) == 24);

struct BrokenAddrEntryRec {
  int64_t blockNo;
  uint8_t addr[sizeof(RepDiskAddr)];
  uint8_t subblocks[2];
  uint8_t pad[2];
};
static_assert(sizeof(BrokenAddrEntryRec) == 40);

// Each entry of count inode records in len bytes, as a report hands them
// on, given to fn with its record and address; a record or entry that
// would end past len ends the walk.
template <typename Fn>
void forEachBrokenAddrEntry(int count, const char* recs, int len, Fn fn);

class BrokenAddrMsg {
 public:
  // The buffer a work item uses, and the one an object without a buffer
  // gets at its first add.
  static constexpr unsigned DefaultSize = 1008;
  // Hands the records (count inode records in len bytes) to the master; a
  // report it cannot deliver is lost. Null: every report is lost.
  using Sender = Errno (*)(void* ctx, NodeAddr master, StripeGroup* sg, int count,
                           const char* records, int len);

  // Without memory the object has no buffer until its first add.
  BrokenAddrMsg(unsigned size, NodeAddr master, StripeGroup* sg, Sender send = nullptr,
                void* sendCtx = nullptr);
  ~BrokenAddrMsg();
  BrokenAddrMsg(const BrokenAddrMsg&) = delete;
  BrokenAddrMsg& operator=(const BrokenAddrMsg&) = delete;

  // A new inode record; 22 once destroyed, 12 without a buffer.
  Errno addInode(int inode, int snapId);
  // One entry for a block of the inode, the inode record's file type set.
  Errno addDA(int inode, int snapId, int fileType, long long blockNo, const fsDiskAddr& da);
  // The same leaving the record's file type as it is (0 in a new record):
  // a repair's block whose replicas failed.
  Errno addDA(int inode, int snapId, long long blockNo, const fsDiskAddr& da);
  // What is collected handed over and the buffer emptied: 0 (also when
  // the handing over failed), 22 without a buffer.
  Errno sendReport();

  int count() const { return count_; }
  unsigned freeBytes() const { return free_; }

 private:
  Errno ensureBuffer();
  BrokenAddrInodeRec readRec(const uint8_t* at) const;
  void startRecord(uint8_t* at, int inode, int snapId);

  uint8_t* buffer_ = nullptr;
  unsigned size_ = 0;
  uint8_t* position_ = nullptr;  // the current (last) inode record
  int32_t count_ = 0;
  uint8_t* lastRecord_ = nullptr;
  unsigned free_ = 0;
  NodeAddr master_;
  StripeGroup* sg_;
  Sender send_;
  void* sendCtx_;
  bool destroyed_ = false;
};

template <typename Fn>
void forEachBrokenAddrEntry(int count, const char* recs, int len, Fn fn) {
  int pos = 0;
  for (int k = 0; k < count && pos + int(sizeof(BrokenAddrInodeRec)) <= len; k++) {
    BrokenAddrInodeRec r;
    memcpy(&r, recs + pos, sizeof r);
    pos += int(sizeof r);
    for (int e = 0; e < r.nDA && pos + int(sizeof(BrokenAddrEntryRec)) <= len; e++) {
      BrokenAddrEntryRec x;
      memcpy(&x, recs + pos, sizeof x);
      pos += int(sizeof x);
      RepDiskAddr a;
      memcpy(static_cast<void*>(&a), x.addr, sizeof a);
      fn(r, x, a);
    }
  }
}
