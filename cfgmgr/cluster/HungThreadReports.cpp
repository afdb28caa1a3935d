// The hung-thread reports that each node's watchdog sends to the
// configuration manager (ccMsgUpdateHTInfo): the latest report of each node
// is kept and shown by the dump.
//
// Wire record, 40 bytes in the sender's byte order:
//    0  u32  NodeAddr of the reporting node (in the sender's cluster numbering)
//    4  u32
//    8  u32  thread handle
//   12  u32  thread name
//   16  8    HiResTime {u32 seconds, u32 nanoseconds}
//   24  u32  hang type
//   28  4    unused
//   32  u64

#include <cstdio>
#include <cstring>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"

namespace {

constexpr int HtNode = 0, HtWord4 = 4, HtThread = 8, HtName = 12, HtSince = 16, HtType = 24,
              HtWord32 = 32, HtSize = 40;
static_assert(HtSince + 8 == HtType && HtWord32 + 8 == HtSize);

}  // namespace

Errno ClusterConfiguration::handleCCMsgUpdateHTInfo(RpcContext* ctx, char* data) {
  ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
  if (cc == nullptr) return E_CANCELED;
  if (data == nullptr || int(ctx->hdr.msg_len) < HtSize)
    return zvcRefuse(ctx, "short hung-thread record");
  const bool swap = ctx->nodeChar.swap != 0;
  HungThreadInfo h;
  h.node = setciAddr(sw32(rd32(data + HtNode), swap), ctx->nodeChar.clusterIndex);
  // A node reports its own threads only.
  if (h.node != NodeAddr(ctx->hdr.sender_addr))
    return zvcRefuse(ctx, "hung-thread record for another node");
  h.word4 = sw32(rd32(data + HtWord4), swap);
  h.thread = sw32(rd32(data + HtThread), swap);
  h.threadName = sw32(rd32(data + HtName), swap);
  h.since = HiResTime(sw32(rd32(data + HtSince), swap), 0u);
  h.since.nanoseconds = sw32(rd32(data + HtSince + 4), swap);
  h.hangType = sw32(rd32(data + HtType), swap);
  h.word32 = sw64(rd64(data + HtWord32), swap);
  {
    ThMutexHolder c(&cc->ccMutex);
    if (cc->addr2NodeInfo(h.node) == nullptr)
      return zvcRefuse(ctx, "hung-thread record of an unknown node");
    // One entry per known node, so the table is bounded by the node table.
    std::vector<HungThreadInfo>& t = cc->hungThreads;
    std::erase_if(t, [&](const HungThreadInfo& o) {
      return o.node == h.node || cc->addr2NodeInfo(o.node) == nullptr;
    });
    t.push_back(h);
  }
  zvcSendReplyVa(ctx, nullptr, -1);
  return E_OK;
}

void ClusterConfiguration::dumpHungThreads() {
  ThMutexHolder c(&ccMutex);
  for (const HungThreadInfo& h : hungThreads) {
    char t[64];
    dprintf("hung thread on %s: thread %u name %u type %u since %u.%09u\n", getNodeString(h.node, t),
            h.thread, h.threadName, h.hangType, h.since.seconds, h.since.nanoseconds);
  }
}
