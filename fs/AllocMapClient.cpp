// The block allocation map's allocation-manager client and what it is
// answered from the map.

#include "fs/AllocMapClient.h"

#include "fs/AllocMapLocal.h"

#include <cstring>
#include <new>

#include "cfgmgr/ClusterConfiguration.h"
#include "fs/allocmgr/AllocMgrServer.h"
#include "log/LogFile.h"
#include "inode/FileSystem.h"
#include "stripe/StripeGroup.h"
#include "tasking/threads/Thread.h"

namespace {

Errno initPeriods() {
  AllocPeriods::classInit();
  return E_OK;
}

// On failure it returns null and sets *err to E_NOMEM; on success *err is left as the caller had
// it.
SGAllocMapClient* makeClient(SGAllocMap* map, Errno* err) {
  auto* c = new (std::nothrow) AllocMapClient(map);
  if (c == nullptr) *err = E_NOMEM;
  return c;
}

// A service handler's client, its map held until releaseClient.
AllocClientOps* clientOf(StripeGroup* sg) {
  // The service use taken here has one matching endServiceUse: at once when the map has no client
  // of this class, otherwise in releaseClient. A null return therefore leaves nothing to release.
  SGAllocMap* m = SGAllocMap::useForService(sg);
  auto* c = m != nullptr ? dynamic_cast<AllocMapClient*>(m->client) : nullptr;
  if (c == nullptr && m != nullptr) m->endServiceUse();
  return c != nullptr ? &c->mgr : nullptr;
}

// ops must be a pointer that clientOf returned, the address of a client's mgr member, because the
// static_cast down is unchecked. The calls() of that member leads back to the AllocMapClient
// around it, and so to the map whose use ends.
void releaseClient(AllocClientOps* ops) {
  auto* c = dynamic_cast<AllocMapClient*>(static_cast<AllocMgrClient*>(ops)->calls());
  if (c != nullptr) c->map()->endServiceUse();
}

}  // namespace

// The map's regions pointer is read here, so it must be set before the client is made. tx_ is
// declared ahead of mgr, so it is constructed before mgr takes its address and destroyed after it.
AllocMapClient::AllocMapClient(SGAllocMap* map)
    : map_(map), tx_(map->sgP->clusterCfg()), mgr(map->regions, this, &tx_) {}

// init_alm_comm is both registered as a class start-up step and run now; the result of this first
// run is what the caller gets.
Errno AllocMapClient::install() {
  SGAllocMap::setClientFactory(makeClient);
  SGAllocMap::setLocalFactory(AllocMapLocal::make);
  SGAllocMap::addClassInitStep(initPeriods);
  setAllocClientFinder(clientOf, releaseClient);
  SGAllocMap::addClassInitStep(init_alm_comm);
  return init_alm_comm();
}

void AllocMapClient::getAllocMgrAddr(uint32_t* addr, int32_t* changeCount) {
  mgr.getAllocMgrAddr(addr, changeCount);
}

Errno AllocMapClient::panicError() { return map_->sgP->isPanicked() ? E_PANIC : E_OK; }

void AllocMapClient::panic(Errno rc) { map_->sgP->SGPanic(__FILE__, __LINE__, rc, rc, 0); }

uint32_t AllocMapClient::fsManagerNode() { return uint32_t(map_->sgP->knownManager()); }

bool AllocMapClient::nodeUp(uint32_t node) {
  ClusterConfiguration* cc = map_->sgP->clusterCfg();
  return cc != nullptr && cc->getNodeStatus(NodeAddr(node)) == NodeUp;
}

// With no manager server for the file system, or one without an inode map, the answer is -1, which
// a caller can tell from a count of 0.
int32_t AllocMapClient::gatherInodeInfo(InodeSegmentInfo* out, int32_t max) {
  AllocMgrServer* server = allocMgrServerOf(map_->sgP);
  if (server == nullptr || server->imapP == nullptr) return -1;
  return server->gatherInodeInfo(max, out);
}

void AllocMapClient::setFreeInfoForAllDisks(uint32_t, uint32_t completed, uint32_t nDisks,
                                            const freeInfoPerDisk* perDisk) {
  map_->setFreeInfoForAllDisks(completed, int(nDisks), perDisk, 0, int(nDisks));
}

void AllocMapClient::setStatCounters(int64_t freeData, int64_t freeMeta, uint32_t freeInodes) {
  if (map_->local != nullptr) map_->local->setStatCounters(freeData, freeMeta, int32_t(freeInodes));
  // One copy of the status feeds the four region figures below, so they come from the same call.
  const allocMStatus s = mgr.amStatusM();
  map_->amMaxRegs = int32_t(s.usableRegions);
  map_->amFreeRegs = int32_t(s.freeRegions);
  map_->amAvailRegs = int32_t(s.unassignedRegions);
  map_->amMaxClients = int32_t(s.allocNodes);
}

void AllocMapClient::resetRegionStatCounters(AllocRegion*, int64_t* data, int64_t* meta) {
  *data = 0;
  *meta = 0;
}

Errno AllocMapClient::flushDeallocQueue(uint32_t flags) {
  return map_->local != nullptr ? map_->local->flushDeallocQueue(int(flags)) : E_OK;
}

// An allocType of 2 gives isData 0 and any other value gives 1. The sender's disk index and amount
// pass through unchanged.
Errno AllocMapClient::allocLocalForRemote(const allocMsgAllocBlock& req, uint8_t outAddr[12],
                                          int64_t* lsn) {
  DiskAddr96 da{};
  long long l = 0;
  const unsigned isData = req.allocType != 2;
  fsDiskAddr prev;
  // Existing addresses are copied in for a replica request only, and only over the RepDiskAddr
  // part of prev. Otherwise prev stays as constructed.
  if (req.replica != 0) memcpy(static_cast<RepDiskAddr*>(&prev), req.refAddr, sizeof(RepDiskAddr));
  const Errno rc = map_->allocForRemote(req.replica != 0, prev, req.diskIndex, req.amount, isData, &da, &l);
  // The address and lsn are handed back on an error too, so the caller must look at the return
  // code first. da starts zeroed, so no stray stack bytes go out.
  memcpy(outAddr, &da, 12);
  *lsn = l;
  return rc;
}

Errno AllocMapClient::forceLog(int64_t lsn) { return map_->forceLog(lsn); }

Errno AllocMapClient::deallocInRegion(AllocRegion* r, int32_t n, deallocFuncshipElement* elems,
                                      int32_t* applied, int64_t* appliedSubblocks) {
  // The sender's frees applied in the region's segments, which refuse
  // each element outside the region or already free and count it.
  return map_->deallocInRegion(r, n, elems, applied, appliedSubblocks);
}

// A null thread from newThread is reported as E_CHILD; in that case body has not been started and
// the caller still has arg.
Errno AllocMapClient::startRecoveryHelper(void (*body)(void*), void* arg) {
  return newThread(ThNameAllocRecoveryHelper, body, arg, ThPoolNonCritical) != nullptr ? E_OK
                                                                                      : E_CHILD;
}
