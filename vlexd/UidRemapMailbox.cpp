// The kernel's id-remapping requests (mailbox types 122 and 123): the
// credential or the owner ids of a file system of another cluster are
// remapped through that cluster.

#include "vlexd/UidRemapMailbox.h"

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/UidRemap.h"
#include "cfgmgr/cluster/UidRemapMB.h"
#include "stripe/StripeGroup.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/threads/Thread.h"

namespace {

// The cluster that owns the file system of that id, as the file-system
// layer's table knows it; the id of no file system names the local cluster.
// Configurations are never freed, so the pointer outlives the table's mutex.
ClusterConfiguration* owningCluster(const uint32_t fsId[2]) {
  if (fsId[0] == 0 && fsId[1] == 0) return myClusterCfg;
  ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
    const StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
    if (sg != nullptr && sg->id.words[0] == fsId[0] && sg->id.words[1] == fsId[1])
      return sg->ccP != nullptr ? sg->ccP : myClusterCfg;
  }
  return nullptr;
}

Errno remapCredentialsFor(ClusterConfiguration* owner, MBRemapCredentialsParms* p) {
  const int envLen = p->envLen > 0 && p->envLen <= MBRemapEnvMax ? p->envLen : 0;
  return remapCredentials(owner, &p->cred, envLen > 0 ? p->env : nullptr, envLen);
}

Errno remapStatFor(ClusterConfiguration* owner, MBRemapStatIDPairParms* p) {
  return remapStatIDPair(owner, p->nUids, p->nGids, &p->uid, &p->gid);
}

// Both handlers: 116 while the daemon takes no requests, 19 for a file
// system of no known cluster.
template <typename Parms, Errno (*remap)(ClusterConfiguration*, Parms*)>
void handleRemap(Mailbox* mb) {
  auto* p = reinterpret_cast<Parms*>(mb->parms());
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  ClusterConfiguration* owner = owningCluster(p->fsId);
  p->result = owner != nullptr ? remap(owner, p) : E_NODEV;
}

template <typename Parms>
constexpr int recordSize() {
  return static_cast<int>(sizeof(Mailbox) + sizeof(Parms));
}

}  // namespace

void registerUidRemapMBHandlers() {
  Mailbox::registerHandler(MB_REMAP_CREDENTIALS, MBKernelWorker,
                           handleRemap<MBRemapCredentialsParms, remapCredentialsFor>,
                           recordSize<MBRemapCredentialsParms>(), ThNameUidRemapWorker, sendReply);
  Mailbox::registerHandler(MB_REMAP_STAT_ID_PAIR, MBKernelWorker,
                           handleRemap<MBRemapStatIDPairParms, remapStatFor>,
                           recordSize<MBRemapStatIDPairParms>(), ThNameUidRemapWorker, sendReply);
}
