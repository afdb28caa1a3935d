// The command path's view of cluster management: quorum and the node list
// of the local cluster, once its configuration exists.

#include "vlexd/CmdClusterBridge.h"

#include <algorithm>
#include <cstring>

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/ClusterMgmt.h"
#include "cfgmgr/cluster/CCMsgs.h"
#include "cfgmgr/cluster/RemoteCmd.h"
#include "cfgmgr/cmdconn/CmdHandler.h"
#include "cfgmgr/cmdconn/CmdLinks.h"
#include "cfgmgr/cmdconn/CmdTable.h"
#include "cfgmgr/cmdconn/EFOptions.h"
#include "cfgmgr/cmdproto/CmdCodes.h"
#include "cfgmgr/zvctl/ZvControl.h"
#include "classes/basic/WireRecord.h"
#include "vlexd/UidInvalidate.h"
#include "classes/zvcomm/LlcAddrs.h"
#include "stripe/StripeGroup.h"
#include "classes/zvcomm/RpcContext.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/MsgQueue.h"

namespace {

// The fields of a forwarded request that a node of the other order turns;
// the address stays in network order, the name is bytes.
constexpr WireLayout<4> ForwardedFields = {
    sizeof(InitMessage),
    {WIRE_FIELD(InitMessage, hdr.senderPid), WIRE_FIELD(InitMessage, hdr.sessionId),
     WIRE_FIELD(InitMessage, replyQueue), WIRE_FIELD(InitMessage, clientPid)}};
static_assert(wireFieldsFit(ForwardedFields));

// A one-node cluster has no group: the defaults answer for it.
ClusterConfiguration* groupCluster() {
  return cfgValues.clusterType == CLUSTER_SINGLE ? nullptr : myClusterCfg;
}

class ClusterBridge : public CmdClusterLink {
 public:
  bool joinedWithQuorum() override {
    ClusterConfiguration* cc = groupCluster();
    return cc != nullptr ? cc->isNodeQuorumJoined(nullptr) : CmdClusterLink::joinedWithQuorum();
  }

  CmdQuorumReport quorumReport() override {
    ClusterConfiguration* cc = groupCluster();
    if (cc == nullptr) return CmdClusterLink::quorumReport();
    CmdQuorumReport r = CmdClusterLink::quorumReport();
    int joined = 0;
    r.joined = cc->isNodeQuorumJoined(&joined);
    // With disk quorum the group, not a majority of quorum nodes, decides.
    if (r.diskQuorum) r.joined = cc->joined;
    r.joinedQuorumNodes = joined;
    r.quorum = cc->quorumNeeded();
    r.nodes = cc->nLocalNodes;
    return r;
  }

  // Codes 30 and 31 that name a cluster go to that cluster's manager; a
  // remote cluster is joined first.
  Errno clusterManagerRoute(int code, const char* name, CmdRoute* route) override {
    if ((code == CmdCodeListMgr || code == CmdCodeChangeMgr) && name != nullptr &&
        myClusterCfg != nullptr && strcmp(name, myClusterCfg->clusterName) != 0)
      return remoteManagerRoute(name, route);
    return localManagerRoute(code, name, route);
  }

  // The report of the local configuration, on the dump output the command
  // started (connection -1: the calling thread's buffer).
  Errno printClusterNodeInfo() override {
    ClusterConfiguration* cc = groupCluster();
    return cc != nullptr ? cc->printClusterNodeInfo(-1) : CmdClusterLink::printClusterNodeInfo();
  }

  // This node as the node list names it: its address and host name.
  const char* nodeName() override {
    ClusterConfiguration* cc = groupCluster();
    if (cc == nullptr) return CmdClusterLink::nodeName();
    thread_local char text[64];
    return cc->getNodeString(cc->myAddr, text);
  }

  Errno rereadContactNodes(const char* clusterName) override {
    ClusterConfiguration::refresh_contacts(clusterName);
    return E_OK;
  }

  Errno diskQuorumChange() override {
    ClusterConfiguration* cc = groupCluster();
    return cc != nullptr ? cc->electState.diskQuorumChange() : CmdClusterLink::diskQuorumChange();
  }

  Errno rereadNodeList() override {
    ClusterConfiguration* cc = groupCluster();
    return cc != nullptr ? cc->refreshNodeList(0) : CmdClusterLink::rereadNodeList();
  }

 private:
  Errno remoteManagerRoute(const char* name, CmdRoute* route) {
    ClusterConfiguration* cc = nullptr;
    if (Errno rc = ClusterConfiguration::useClusterByName(&cc, name)) return rc;
    *route = CmdRoute{};
    NodeInfo* mgr = cc->cfgMgr != NODE_NONE ? cc->addr2NodeInfo(cc->cfgMgr) : nullptr;
    Errno rc = E_OK;
    if (mgr == nullptr) {
      rc = E_AGAIN;
    } else {
      route->here = false;
      route->node = cc->cfgMgr;
      route->address = mgr->iaddr;
    }
    ClusterConfiguration::endUse(cc);
    return rc;
  }

  Errno localManagerRoute(int code, const char* name, CmdRoute* route) {
    ClusterConfiguration* cc = groupCluster();
    if (cc == nullptr) return CmdClusterLink::clusterManagerRoute(code, name, route);
    *route = CmdRoute{};
    const NodeAddr mgr = cc->cfgMgr;
    if (mgr == NODE_NONE) return E_AGAIN;
    if (mgr == cc->myAddr) return E_OK;
    const NodeInfo* ni = cc->addr2NodeInfo(mgr);
    if (ni == nullptr) return E_AGAIN;
    route->here = false;
    route->node = mgr;
    route->address = ni->iaddr;
    return E_OK;
  }

 public:
  Errno forward(CmdForwardService service, NodeAddr node, const InitMessage& req,
                int length) override {
    // The node's configuration: a remote cluster's manager is reached
    // through that cluster's.
    ClusterConfiguration* cc = node.clusterIndex() != 0
                                   ? ClusterConfiguration::findClusterByIndex(node.clusterIndex())
                                   : groupCluster();
    // Both kinds of forwarded request run through the command path of the
    // receiving node, which looks the file system up by the request's name.
    if (cc == nullptr) return CmdClusterLink::forward(service, node, req, length);
    NodeAddr dest = node;
    ZvcReply r;
    zvcSendVa(cc, zvcServiceVersion(CC_SERVICE, 1), ccMsgCfgClientCmd, 1, &dest, &r, nullptr,
              length, &req, -1);
    const Errno rc = r.status == zvc_success       ? E_OK
                     : r.status == zvc_node_failed ? Errno(E_NODE_FAILED)
                                                   : (r.error != 0 ? r.error : Errno(E_IO));
    zvcFreeReplyData(1, &r);
    return rc;
  }

  bool fromLocalClusterNode(const RpcContext* ctx) override {
    ClusterConfiguration* cc = myClusterCfg;
    return cc != nullptr && ctx->nodeChar.clusterIndex <= 0 &&
           cc->isLocalNode(ctx->hdr.sender_addr);
  }

  IpAddr senderAddress(const RpcContext* ctx) override {
    ClusterConfiguration* cc = static_cast<ClusterConfiguration*>(ctx->ccP);
    const NodeInfo* ni = cc != nullptr ? cc->addr2NodeInfo(ctx->hdr.sender_addr) : nullptr;
    return ni != nullptr ? ni->iaddr : CmdClusterLink::senderAddress(ctx);
  }

  IpAddr ownAddress() override {
    return groupCluster() != nullptr ? llc_my_addr : CmdClusterLink::ownAddress();
  }

  // A setting that reaches every node of the cluster; a failure other than
  // a node's is an error.
  Errno propagate(CmdPropagated what, int value) override {
    ClusterConfiguration* cc = groupCluster();
    if (cc == nullptr) return CmdClusterLink::propagate(what, value);
    int rc = 0;
    if (what == CmdPropagated::UseDiskLease)
      rc = cc->propagateUseDiskLease(uint32_t(value != 0));
    else if (what == CmdPropagated::MaxFeatureLevelAllowed)
      rc = PropagatemaxFeatureLevelAllowed(value);
    else if (what == CmdPropagated::Wait4RQLD)
      rc = Propagatewait4RQLD(uint32_t(value));
    return (rc >> 16) != 0 ? Errno(E_IO) : E_OK;
  }
};

// A request another node forwarded: the InitMessage in this node's order,
// its name always terminated, run here against the program it names.
Errno runForwardedCmd(char* data, int length, RpcContext* ctx) {
  InitMessage m{};
  memcpy(&m, data, std::min(size_t(length), sizeof m));
  m.name[sizeof m.name - 1] = '\0';
  if (ctx->nodeChar.swap) wireSwap(ForwardedFields, &m);
  m.listenAddr.sin_family = AF_INET;
  StripeGroup* fs = nullptr;
  if (m.name[0] != '\0' && StripeGroupCfg::useStripeGroupByName(&fs, m.name, 0, nullptr, -1) != E_OK)
    fs = nullptr;
  // Sent here as the file system's manager, which this node no longer is:
  // the sender asks for the manager again, its program still waiting.
  if (fs != nullptr && !cmdAtClusterManager(m.hdr.cmdCode) && !fs->sgMgrData.isMgr()) {
    fs->EndUse();
    return E_NOT_LEADER;
  }
  // Taken: the sender no longer waits for it.
  zvcSendReplyVa(ctx, nullptr, -1);
  RunClientCmd(&m, -1, fs, ctx);
  if (fs != nullptr) fs->EndUse();
  return E_OK;
}

// Command 45: the key files are read again.
Errno runZVAuth(CmdCall& call) { return ClusterConfiguration::runZVAuth(*call.fdP); }

}  // namespace

void installCmdClusterBridge() {
  static ClusterBridge bridge;
  daemonClusterHooks.getContactList = getContactList;
  zvctlHooks.uidInvalidate = uidRemapCacheInvalidate;
  setCmdClusterLink(&bridge);
  daemonClusterHooks.runForwardedCmd = runForwardedCmd;
  registerCmdHandler(CmdCodeAuth, runZVAuth);
}
