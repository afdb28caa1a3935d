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
enum MNodeMsgType : uint8_t { mnMsgGetInode = 0, mnMsgPutInode = 1, MN_NTYPES };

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

// The service registered and its sender installed for the inode layer
// (metanodePutInode). 0, or the registration's error.
Errno mnodeServiceInit();
