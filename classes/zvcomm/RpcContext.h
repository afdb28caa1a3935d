#pragma once
// What a message handler is given, and the hand-over points between the
// transport and the RPC layer that runs handlers.

#include "classes/zvcomm/NodeChar.h"
#include "classes/zvcomm/RcvMsg.h"
#include "classes/zvcomm/ZvcMsgHeader.h"

struct RpcContext {
  ZvcMsgHeader hdr;  // in this node's byte order; sender_addr is the connection's node
  NodeIncarnation incarnation;
  NodeChar nodeChar;
  ClusterConfiguration* ccP = nullptr;
  bool replied = false;
};

// This node's address; -3 until cluster management sets it.
extern NodeAddr myNodeAddr;

// A request on a receive worker.
void zvcHandleMsg(ClusterConfiguration* cc, ZvcMsgHeader* hdr, MsgDataBuf* data,
                  NodeIncarnation* inc, NodeChar* nc);
// A message on the receiver thread; nonzero passes it on to a worker.
Errno zvcHandleMsgDirectly(ClusterConfiguration* cc, ZvcMsgHeader* hdr, MsgDataBuf* data,
                           NodeIncarnation* inc, NodeChar* nc);
