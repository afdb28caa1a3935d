#pragma once
// Service 6, version 1: the messages of an online check's allocation
// reports, of which this node serves "queryBeingCreated" (whether an inode
// is being created here); the others are answered with 19.
//
// queryBeingCreated body, 16 bytes, in the sender's byte order:
//   0  the file system's uid (8 bytes, as the sender holds it)
//   8  i64 inode number

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/zvcomm/ZvcRpc.h"

class StripeGroup;
struct RpcContext;

constexpr uint16_t FSCK_SERVICE = 6;
enum FsckMsgType : uint8_t {
  FSCKMsgQueryMem = 0,
  FSCKMsgAllocBitmap = 1,
  FSCKMsgStartMsg = 2,
  FSCKMsgEndMsg = 3,
  FSCKMsgTerminate = 4,
  FSCKMsgDoneInode = 5,
  FSCKMsgAllocMsgs = 6,
  FSCKDoFakeSync = 7,
  queryBeingCreated = 8,
  FSCK_NTYPES
};
constexpr int QueryBeingCreatedBytes = 16;

// Registers service 6 at start-up.
Errno registerAllocMsgService();

// The handler of queryBeingCreated: an empty reply when the inode is not
// being created here, 16 while it is, 22 for a body other than 16 bytes or
// an inode outside the map.
Errno FixIntransitMH(RpcContext* ctx, char* data);

// The other nodes that have the file system mounted asked whether one of
// them creates the inode: 16 when one does, 0 when none does or the only
// failures are failed nodes.
Errno queryIntransitElsewhere(StripeGroup* sg, int64_t inode);
// The judgement of their replies.
Errno judgeIntransitReplies(int n, const ZvcReply* replies);
