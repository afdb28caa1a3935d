/*
 * Answers for a node that forms a cluster of its own and knows no file system, as long as no other
 * link is installed. Callers reach the current link through cmdClusterLink and cmdFsLink, which
 * load an atomic pointer that starts at a default object; the setters swap that pointer, and null
 * puts the default back. The setters take no ownership, so an installed link must outlive the
 * references handed out. Readiness and quorum both come from a single flag in the shared segment.
 */
#include "cfgmgr/cmdconn/CmdLinks.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>

#include "cfgmgr/cmdconn/CmdPrint.h"
#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "classes/basic/DumpOutput.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/segment/SharedSegment.h"

namespace {

// A one-node cluster joins its group when the daemon has started.
bool serverReady() {
  // Before the segment is attached the node counts as not ready. The relaxed load orders nothing
  // else, so a true result does not show that other data written before the flag is visible.
  const Shared* s = SharedSegmentBase;
  return s != nullptr && __atomic_load_n(&s->serverReady, __ATOMIC_RELAXED) == 1;
}

CmdClusterLink defaultCluster;
CmdFsLink defaultFs;
std::atomic<CmdClusterLink*> clusterLink{&defaultCluster};
std::atomic<CmdFsLink*> fsLink{&defaultFs};

}  // namespace

bool CmdClusterLink::joinedWithQuorum() { return serverReady(); }

// A fresh CmdRoute has here set, so a command for the cluster manager runs on this node.
Errno CmdClusterLink::clusterManagerRoute(int, const char*, CmdRoute* route) {
  *route = CmdRoute{};
  return E_OK;
}

Errno CmdClusterLink::forward(CmdForwardService, NodeAddr, const InitMessage&, int) {
  return E_NODE_FAILED;
}

bool CmdClusterLink::fromLocalClusterNode(const RpcContext*) { return false; }

IpAddr CmdClusterLink::senderAddress(const RpcContext*) { return IpAddr::ofHostOrder(INADDR_LOOPBACK); }

IpAddr CmdClusterLink::ownAddress() { return IpAddr::ofHostOrder(INADDR_LOOPBACK); }

const char* CmdClusterLink::nodeName() {
  static char name[256];
  // The name is fetched on first use and kept. Passing one byte less than the buffer leaves the
  // last zero byte as terminator even when the name is cut. After a failure the name is empty and
  // the next call tries again.
  if (name[0] == '\0' && gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return name;
}

CmdQuorumReport CmdClusterLink::quorumReport() {
  CmdQuorumReport r;
  r.joined = serverReady();
  r.diskQuorum = cfgValues.diskQuorum != 0;
  r.joinedQuorumNodes = r.joined ? 1 : 0;
  return r;
}

Errno CmdClusterLink::printClusterNodeInfo() {
  const CmdQuorumReport r = quorumReport();
  dprintf("Number of nodes defined in the cluster:        %5d\n", r.nodes);
  dprintf("Number of local nodes active in the cluster:   %5d\n", r.joined ? 1 : 0);
  dprintf("Number of remote nodes joined in this cluster: %5d\n", 0);
  dprintf("Number of quorum nodes defined in the cluster: %5d\n", 1);
  dprintf("Number of quorum nodes active in the cluster:  %5d\n", r.joinedQuorumNodes);
  const char* achieved = r.joined ? "Quorum achieved" : "Quorum not achieved";
  if (r.diskQuorum)
    dprintf("Quorum = 1*, %s\n", achieved);
  else
    dprintf("Quorum = %d, %s\n", r.quorum, achieved);
  return r.joined ? E_OK : E_BUSY;
}

Errno CmdClusterLink::rereadNodeList() { return E_OK; }
Errno CmdClusterLink::rereadContactNodes(const char*) { return E_OK; }
// No other node to tell.
Errno CmdClusterLink::propagate(CmdPropagated, int) { return E_OK; }
Errno CmdClusterLink::diskQuorumChange() { return E_OK; }

Errno CmdFsLink::use(const char*, bool anyState, int fd, StripeGroup** fs) {
  *fs = nullptr;
  if (!anyState) printErrnoMsg(fd, E_NODEV, nullptr);
  return E_NODEV;
}

void CmdFsLink::release(StripeGroup*) {}

Errno CmdFsLink::managerRoute(StripeGroup*, Errno, bool, CmdRoute* route, bool* known) {
  *route = CmdRoute{};
  *known = false;
  return E_NODEV;
}

Errno CmdFsLink::startManagerOp(StripeGroup*, int) { return E_OK; }
void CmdFsLink::endManagerOp(StripeGroup*) {}
Errno CmdFsLink::readyAsManager(StripeGroup*, int) { return E_OK; }
void CmdFsLink::lookUpManager(const char*) {}
CmdFsErrors CmdFsLink::errors(StripeGroup*) { return CmdFsErrors{}; }
void CmdFsLink::noteReasonExplained(StripeGroup*) {}

CmdClusterLink& cmdClusterLink() { return *clusterLink.load(); }
CmdFsLink& cmdFsLink() { return *fsLink.load(); }
void setCmdClusterLink(CmdClusterLink* link) { clusterLink = link ? link : &defaultCluster; }
void setCmdFsLink(CmdFsLink* link) { fsLink = link ? link : &defaultFs; }
