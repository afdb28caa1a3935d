// A broken connection to a member that belongs to another cluster: that
// node has left this cluster's group (it leaves remote clusters it no longer
// uses) or has failed, and the group leader removes it. The transport
// reports the break with its own locks held, so the work runs on a thread.

#include <memory>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "tasking/threads/Thread.h"

namespace {

constexpr ThreadName ThNameBrokenConnection = 66;

struct BrokenConn {
  ClusterConfiguration* cc;
  NodeAddr node;
};

void handleBroken(void* p) {
  std::unique_ptr<BrokenConn> b(static_cast<BrokenConn*>(p));
  ClusterConfiguration* cc = b->cc;
  ThMutexHolder g(&cc->gpdMutex);
  if (!cc->isLocal() || !cc->iAmGroupLeader) return;
  bool foreignMember;
  {
    ThMutexHolder c(&cc->ccMutex);
    const NodeInfo* ni = cc->addr2NodeInfo(b->node);
    foreignMember = ni != nullptr && !ni->local && ni != cc->myNodeInfoP &&
                    ni->gpnStatus == NodeInfo::gpsJoined;
  }
  if (foreignMember) cc->NodeFailedM(cc->seq, 1, &b->node);
}

}  // namespace

void ClusterConfiguration::HandleBrokenConnection(ClusterConfiguration* cc, NodeAddr a) {
  BrokenConn* b = new (std::nothrow) BrokenConn{cc, a};
  if (b == nullptr) return;
  if (newThread(ThNameBrokenConnection, handleBroken, b, ThPoolDaemonStartup) == nullptr) delete b;
}
