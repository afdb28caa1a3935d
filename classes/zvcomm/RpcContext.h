#pragma once
// What a message handler is given, the hand-over points between the
// transport and the RPC layer that runs handlers, and the reply operations.

#include <cstdarg>

#include "classes/basic/HiResTime.h"
#include "classes/zvcomm/NodeChar.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "classes/zvcomm/RcvMsg.h"
#include "classes/zvcomm/ZvcMsgHeader.h"

struct RpcContext {
  ZvcMsgHeader hdr;  // in this node's byte order; sender_addr is the connection's node
  NodeIncarnation incarnation;
  NodeChar nodeChar;
  NodeDirectory* ccP = nullptr;
  bool replied = false;
};

// This node's address; -3 until cluster management sets it.
// Committed by a join while the transport's threads stamp messages with it.
extern SharedNodeAddr myNodeAddr;

// A request on a receive worker.
void zvcHandleMsg(NodeDirectory* cc, ZvcMsgHeader* hdr, MsgDataBuf* data,
                  NodeIncarnation* inc, NodeChar* nc);
// A message on the receiver thread; nonzero passes it on to a worker.
Errno zvcHandleMsgDirectly(NodeDirectory* cc, ZvcMsgHeader* hdr, MsgDataBuf* data,
                           NodeIncarnation* inc, NodeChar* nc);

// The handler's reply: (int length, pointer) pieces ended by -1, with the
// -2/-3 version markers; at most 13 pieces.
void zvcSendReplyVa(RpcContext* ctx, HiResTime* limit, ...);
void zvcSendReplyInternal(RpcContext* ctx, HiResTime* limit, va_list pieces);
// An error instead of data; does not count as the handler's reply.
void zvcErrorReply(RpcContext* ctx, Errno err, bool internal);

Errno zvcInitialize();
void zvcDump();
