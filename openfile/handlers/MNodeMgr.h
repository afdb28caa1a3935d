#pragma once
// Service 7, the metanode service: what a node that is not a file's
// metanode sends the metanode. "mnMsgPutInode" carries the file's FileKey
// and this node's inode image (MnodeInodeImageBytes, as copyInodeHeader
// builds it); the metanode merges it into its cached inode, writes the
// inode and answers MnodePutReplyRec. Records travel in the sender's order.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/WireRecord.h"

constexpr uint16_t MN_SERVICE = 7;
constexpr uint16_t MN_VERSION = 1;
enum MNodeMsgType : uint8_t {
  mnMsgGetInode = 0,
  mnMsgPutInode = 1,
  mnMsgGetIndBlock = 2,
  mnMsgUpdateDataBlockDiskAddrs = 3,
  MN_NTYPES
};

// The answer to a put (24 bytes): the metanode's synched size and its flush
// version before and after the merge.
struct MnodePutReplyRec {
  int64_t synchedFileSize;
  uint64_t flushVersionBefore;
  uint64_t flushVersionAfter;
};
static_assert(sizeof(MnodePutReplyRec) == 24 && offsetof(MnodePutReplyRec, flushVersionBefore) == 8 &&
              offsetof(MnodePutReplyRec, flushVersionAfter) == 16);
constexpr int MnodePutReplyBytes = 24;
constexpr WireLayout<3> MnodePutReplyLayout{MnodePutReplyBytes,
                                            {WIRE_FIELD(MnodePutReplyRec, synchedFileSize),
                                             WIRE_FIELD(MnodePutReplyRec, flushVersionBefore),
                                             WIRE_FIELD(MnodePutReplyRec, flushVersionAfter)}};
static_assert(wireFieldsFit(MnodePutReplyLayout));

// The header of a batch of block addresses (64 bytes): the file's key, the
// sender's cached size and last-block subblocks, the byte range flushed,
// the shipping flags and the number of records that follow.
struct MnodeUpdateAddrsRec {
  uint8_t key[24];  // FileKey, imported on its own
  int64_t fileSize;
  int32_t lastBlockSubblocks;
  uint32_t unused;
  int64_t rangeStart;
  int64_t rangeEnd;
  uint32_t flags;
  int32_t n;
};
static_assert(sizeof(MnodeUpdateAddrsRec) == 64 && offsetof(MnodeUpdateAddrsRec, fileSize) == 24 &&
              offsetof(MnodeUpdateAddrsRec, lastBlockSubblocks) == 32 &&
              offsetof(MnodeUpdateAddrsRec, rangeStart) == 40 && offsetof(MnodeUpdateAddrsRec, rangeEnd) == 48 &&
              offsetof(MnodeUpdateAddrsRec, flags) == 56 && offsetof(MnodeUpdateAddrsRec, n) == 60);
constexpr int MnodeUpdateAddrsBytes = 64;
constexpr WireLayout<6> MnodeUpdateAddrsLayout{MnodeUpdateAddrsBytes,
                                               {WIRE_FIELD(MnodeUpdateAddrsRec, fileSize),
                                                WIRE_FIELD(MnodeUpdateAddrsRec, lastBlockSubblocks),
                                                WIRE_FIELD(MnodeUpdateAddrsRec, rangeStart),
                                                WIRE_FIELD(MnodeUpdateAddrsRec, rangeEnd),
                                                WIRE_FIELD(MnodeUpdateAddrsRec, flags),
                                                WIRE_FIELD(MnodeUpdateAddrsRec, n)}};
static_assert(wireFieldsFit(MnodeUpdateAddrsLayout));

// One block's new address (40 bytes): the block number, the replicated
// address as it lies (28 bytes), its subblock count and status.
struct MnodeIndirectUpdateRec {
  int64_t blockNum;
  uint8_t addr[28];
  uint8_t nSubblocks;
  uint8_t status;
  uint8_t unused[2];
};
static_assert(sizeof(MnodeIndirectUpdateRec) == 40 && offsetof(MnodeIndirectUpdateRec, addr) == 8 &&
              offsetof(MnodeIndirectUpdateRec, nSubblocks) == 36 && offsetof(MnodeIndirectUpdateRec, status) == 37);
constexpr int MnodeIndirectUpdateBytes = 40;
constexpr WireLayout<4> MnodeIndirectUpdateLayout{
    MnodeIndirectUpdateBytes,
    {WIRE_FIELD(MnodeIndirectUpdateRec, blockNum), {8, 28, false}, {36, 1, false}, {37, 1, false}}};
static_assert(wireFieldsFit(MnodeIndirectUpdateLayout));
// The most records one batch carries.
constexpr int MnodeMaxUpdatesPerMessage = 13107;

// The answer to a batch (24 bytes): the metanode's flush version before and
// after the merge, and its synched size.
struct MnodeAddrsReplyRec {
  uint64_t flushVersionBefore;
  uint64_t flushVersionAfter;
  int64_t synchedFileSize;
};
static_assert(sizeof(MnodeAddrsReplyRec) == 24 && offsetof(MnodeAddrsReplyRec, flushVersionAfter) == 8 &&
              offsetof(MnodeAddrsReplyRec, synchedFileSize) == 16);
constexpr int MnodeAddrsReplyBytes = 24;
constexpr WireLayout<3> MnodeAddrsReplyLayout{MnodeAddrsReplyBytes,
                                              {WIRE_FIELD(MnodeAddrsReplyRec, flushVersionBefore),
                                               WIRE_FIELD(MnodeAddrsReplyRec, flushVersionAfter),
                                               WIRE_FIELD(MnodeAddrsReplyRec, synchedFileSize)}};
static_assert(wireFieldsFit(MnodeAddrsReplyLayout));

// The service registered and its sender installed for the inode layer
// (metanodePutInode). 0, or the registration's error.
Errno mnodeServiceInit();
