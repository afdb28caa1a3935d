// The kernel's id-remapping requests (mailbox types 122 and 123): the
// credential or the owner ids of a file system of another cluster are
// remapped through that cluster.

#include "vlexd/UidRemapMailbox.h"

#include "cfgmgr/ClusterConfiguration.h"
#include "cfgmgr/cluster/UidRemap.h"
#include "cfgmgr/cluster/UidRemapMB.h"
#include "stripe/StripeGroup.h"
#include "pagemgr/StoragePool.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/threads/Thread.h"

namespace {

// The cluster that owns the file system the module names; none names the
// local cluster. The address is compared with the file-system layer's
// table, never followed before it is found there. Configurations are never
// freed, so the pointer outlives the table's mutex.
ClusterConfiguration* owningCluster(StripeGroup* named) {
  if (named == nullptr) return myClusterCfg;
  ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++) {
    const StripeGroup* sg = StripeGroupCfg::stripeGroupP[i];
    if (sg != nullptr && sg == named) return sg->ccP != nullptr ? sg->ccP : myClusterCfg;
  }
  return nullptr;
}

// The credential where the record's pointer names it, and the groups it
// has room for: its area, or a block of a pool that holds all of its
// groups; null for anything else.
ext_cred_t* credentialOf(MBRemapCredentialsParms* p, uint32_t* capacity) {
  ext_cred_t* c = p->credP;
  if (c == &p->credArea) {
    *capacity = EXT_CRED_MAX_GROUPS;
    return c;
  }
  if (c == nullptr || !inSegmentPools(c, extCredLength(0))) return nullptr;
  *capacity = c->ngroups;
  return inSegmentPools(c, extCredLength(c->ngroups)) ? c : nullptr;
}

Errno remapCredentialsFor(ClusterConfiguration* owner, MBRemapCredentialsParms* p) {
  uint32_t capacity = 0;
  ext_cred_t* cred = credentialOf(p, &capacity);
  if (cred == nullptr) return E_INVAL;
  const int envLen = p->envLen;
  if (envLen < 0 || envLen > MBRemapEnvMax) return E_INVAL;
  if (envLen > 0 && (p->envP == nullptr || !inSegmentPools(p->envP, size_t(envLen)))) return E_INVAL;
  return remapCredentials(owner, cred, capacity, envLen > 0 ? p->envP : nullptr, envLen);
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
  ClusterConfiguration* owner = owningCluster(p->sgP);
  p->result = owner != nullptr ? remap(owner, p) : E_NODEV;
}

}  // namespace

void HandleMBRemapCredentials(Mailbox* mb) { handleRemap<MBRemapCredentialsParms, remapCredentialsFor>(mb); }

void HandleMBRemapStatIDPair(Mailbox* mb) { handleRemap<MBRemapStatIDPairParms, remapStatFor>(mb); }
