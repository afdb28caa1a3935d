// A node that opens a file system whose manager is another node registers
// with that manager first (sgmMsgSGMount): the manager makes its role ready
// (the file system opened there, and with it the token domain it serves)
// before the node makes its own domain, which names the manager as server.
// A node that asks for its log group gets its number in the reply; it takes
// no free-space data or descriptor from the manager (the group's replicas
// are in the descriptor it reads). A manager that cannot make itself ready
// does not keep this node from opening the file system: its token requests
// then get the server's answer.

#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Console.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "stripe/StripeGroup.h"

namespace {

// Mount flags: the node asks for its log group; a debug open, which leaves
// the manager's role as it is.
constexpr uint32_t MountWantsLog = 4;
constexpr uint32_t MountDebug = 32;
constexpr int MountAttempts = 10;
constexpr uint32_t TRC_MOUNT_FAILED = 0x312B0001u;  // manager, error

// Errors after which the manager is asked for again.
bool asksAgain(Errno e) {
  return e == E_PANIC || e == E_NOT_LEADER || e == E_NODE_FAILED || e == E_CONFIG_INVALID ||
         e == E_SGDESC_BLOCK_SIZE;
}

}  // namespace

Errno StripeGroup::SGMount(int32_t* logGroup) {
  if (logGroup != nullptr) *logGroup = -1;
  ClusterConfiguration* cc = clusterCfg();
  // A file system of another cluster is not mounted here.
  if (cc == nullptr || cc != myClusterCfg) return E_OK;
  Errno previous = E_OK;
  for (int attempt = 0; attempt < MountAttempts; attempt++) {
    if (previous != E_OK) {
      if (!asksAgain(previous)) return previous;
      if (Errno rc = querySGMgr(this, 0)) return rc;
    }
    NodeAddr mgr = knownManager();
    // A node that needs its log group learns who gives it first: the
    // manager, which may be this node.
    if (!isManagerNode(mgr) && logGroup != nullptr && attempt == 0) {
      if (Errno rc = querySGMgr(this, 0)) return rc;
      mgr = knownManager();
    }
    if (!isManagerNode(mgr) || mgr == cc->myAddr) return E_OK;
    const uint32_t flags = logGroup != nullptr ? MountWantsLog : 0;
    ZvcReply r;
    zvcSendVa(cc, zvcServiceVersion(SGM_SERVICE, 1), sgmMsgSGMount, 1, &mgr, &r, nullptr, 4,
              &flags, int(strlen(nameP)) + 1, nameP, -1);
    previous = r.status == zvc_success       ? Errno(E_OK)
               : r.status == zvc_node_failed ? Errno(E_NODE_FAILED)
               : r.error != 0                ? r.error
                                             : Errno(E_IO);
    // The manager's word from the wire: none (-1), or the group of this
    // node's own number, the only one the manager gives it; another node's
    // group would have two nodes write one log.
    if (previous == E_OK && logGroup != nullptr && r.replyP != nullptr && r.replyLen >= 4) {
      const int32_t g = int32_t(rdSw32(r.replyP, r.replierP != nullptr && r.replierP->swap != 0));
      if (g == -1 || (g == myAddr.nodeNumber() && g < MaxLogGroupNum)) {
        *logGroup = g;
      } else {
        char from[NODEADDR_STRLEN];
        consprintf(stderr, "File system %s: log group %d from manager %s refused: not this node's\n",
                   nameP, g, mgr.tostring(from));
        previous = E_BADMSG;
      }
    }
    zvcFreeReplyData(1, &r);
    if (previous == E_OK) return E_OK;
    TRACE(TRC_FS, 1, TRC_MOUNT_FAILED, uint32_t(mgr), uint32_t(previous));
    if (!asksAgain(previous)) {
      char from[NODEADDR_STRLEN];
      consprintf(stderr, "File system %s: manager %s refused this node's registration: error %d.\n", getFullName(),
                 mgr.tostring(from), int(previous));
    }
  }
  return previous;
}

// u32 mount flags, name. Only a node of this cluster that is up registers,
// and only with the manager.
Errno StripeGroupCfg::SGHandleMount(RpcContext* ctx, char* data) {
  const NodeAddr sender(ctx->hdr.sender_addr);
  if (Errno rc = checkUpMember(ctx, "mount from a node that is not an up member")) return rc;
  const int len = int(ctx->hdr.msg_len);
  if (data == nullptr || len < 4 + 2) return zvcRefuse(ctx, "short mount request");
  const uint32_t flags = sw32(rd32(data), ctx->nodeChar.swap != 0);
  const char* name = data + 4;
  const void* z = memchr(name, 0, size_t(len - 4));
  if (z == nullptr) return zvcRefuse(ctx, "unterminated file-system name");
  const int nameLen = int(static_cast<const char*>(z) - name);
  if (nameLen == 0 || nameLen >= SG_NAME_MAX) return zvcRefuse(ctx, "file-system name");
  StripeGroup* sg = nullptr;
  if (Errno rc = useStripeGroupByName(&sg, name, 0, nullptr, -1)) return rc;
  Errno rc = E_OK;
  if (!sg->sgMgrData.isMgr())
    rc = E_NOT_LEADER;
  else if (!(flags & MountDebug))
    rc = sg->SGMgrInit(-1);
  // Its log group, formed of spare and new log files when the descriptor
  // has none for it; a node the manager has none for opens without a log.
  int32_t group = -1;
  if (rc == E_OK && (flags & MountWantsLog)) {
    RepDiskAddr replicas;
    const Errno assigned = sg->sgMgrData.getLogGroup(sender, &group, &replicas);
    if (assigned != E_OK && assigned != E_NO_LOG) rc = assigned;
    // Spares for the logs a failure would lose, the new group's among them.
    if (rc == E_OK) rc = sg->sgMgrData.makeSpareLogs();
    if (rc != E_OK) {
      char node[NODEADDR_STRLEN];
      consprintf(stderr, "File system %s: mount of node %s refused: %s: error %d.\n", sg->getFullName(),
                 sender.tostring(node), assigned != E_OK ? "no log group" : "no spare log files", int(rc));
    }
  }
  // The nodes registered may report failed disks.
  if (rc == E_OK) {
    ThMutexHolder h(&sg->ccP->ccMutex);
    NodeArray& mounts = sg->sgMgrData.mounts;
    if (mounts.count >= StripeGroup::SGMaxMountDests && mounts.find(sender) < 0)
      rc = E_TOO_MANY_NODES;
    else
      rc = mounts.add(sender);
    if (rc == E_ALREADY) rc = E_OK;
  }
  sg->EndUse();
  if (rc != E_OK) return rc;
  if (flags & MountWantsLog) {
    const uint32_t word = uint32_t(group);
    zvcSendReplyVa(ctx, nullptr, 4, &word, -1);
  } else {
    zvcSendReplyVa(ctx, nullptr, -1);
  }
  return E_OK;
}
