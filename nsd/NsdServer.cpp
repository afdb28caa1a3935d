// The NSD server: server disks, the request queue and its workers, buffers
// within a share of the page pool, and the local client's direct path.

#include "nsd/NsdServer.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "classes/basic/NameTable.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/MsgTable.h"
#include "classes/zvcomm/RpcContext.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "logger/ErrorLog.h"
#include "nsd/NsdDiskConfig.h"
#include "nsd/NsdFence.h"
#include "nsd/NsdServerState.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

NsdServerState nsdSrv;

namespace {

constexpr int PersistentBuffers = 4;

constinit ZvcMsgTable<NSD_NTYPES> nsdMsgTable = zvcMsgTable<NSD_NTYPES>({
    ZVC_MSG(nsdMsgRead, nsdHandleIO, ZVC_FLAG_DIRECT),
    ZVC_MSG(nsdMsgWrite, nsdHandleIO, ZVC_FLAG_DIRECT),
    ZVC_MSG(nsdMsgGetInfo, nsdHandleGetInfo, 0),
    ZVC_MSG(nsdMsgIOVerify, nsdHandleIOVerify, 0),
    ZVC_MSG(nsdMsgStartServer, nsdHandleStartServer, 0),
    ZVC_MSG(nsdMsgStopServer, nsdHandleStopServer, 0),
    ZVC_MSG(nsdMsgQueryServer, nsdHandleQueryServer, 0),
    ZVC_MSG(nsdMsgUnfenceServer, nsdHandleUnfenceServer, 0),
    ZVC_MSG(nsdMsgFence, nsdHandleFence, 0),
});

// Disks are served to the nodes of this cluster only.
bool fromOtherCluster(const RpcContext* ctx) {
  return ctx->ccP == nullptr || ctx->ccP->clusterIndex != 0;
}

int maxBlockSize() {
  const int v = cfgHeaderWord(CfgHdrMaxBlockSize);
  return v > 0 ? v : 1048576;
}

void workerBody(void*);

// Bytes that buffers made on demand may use: "nsdbufspace" per cent of the
// page pool.
int64_t bufferSpaceLimit() {
  return int64_t(cfgValues.pagepool) / 100 * int64_t(cfgValues.nsdBufSpace);
}

}  // namespace

int32_t nsdMaxRequestBytes() { return maxBlockSize(); }

const char* nsdStatusText(int status) {
  static constexpr const char* texts[] = {"inactive", "opening", "broken", "failed", "moved",
                                          "ready",    "active",  "error",  "deleting"};
  static_assert(namesCount(texts, NSD_DELETING + 1));
  return status >= 0 && status <= NSD_DELETING ? texts[status] : "??";
}

int nsdDesiredThreads(int nServerDisks, int perDisk, int minThreads, int maxThreads) {
  if (minThreads > maxThreads) maxThreads = minThreads;
  const long want = long(perDisk) * nServerDisks;
  const int bounded = want < maxThreads ? int(want) : maxThreads;
  return bounded > minThreads ? bounded : minThreads;
}

void nsdServerSyncInit() {
  NsdServerState& s = nsdSrv;
  if (s.mutexReady) return;
  s.mutex.init(MutexNameNsdServerState);
  s.reqCond.init(&s.mutex, CondvarNameNsdQueue);
  s.thCond.init(&s.mutex, CondvarNameNsdServer);
  s.mutexReady = true;
}

Errno nsdServerInit() {
  nsdServerSyncInit();
  return zvcRegisterService(NSD_SERVICE, NSD_VERSION, nsdMsgTable);
}

bool isNsdServerStarted() {
  if (!nsdSrv.mutexReady) return false;
  ThMutexHolder h(&nsdSrv.mutex);
  return nsdSrv.serverStarted;
}

// ---- server disks ------------------------------------------------------------

NsdServerDisk* NsdServerState::findM(NsdId id) {
  if (!serverStarted) return nullptr;
  for (NsdServerDisk* d = hash[id.word(1) % NSD_HASH_BUCKETS]; d != nullptr; d = d->hashNextP)
    if (d->configP->nsdId == id && d->status != NSD_DELETING) {
      d->holdCount++;
      return d;
    }
  return nullptr;
}

namespace {

// The server disk is no longer reachable: its device closed, its entry let go.
void destroyServerDisk(NsdServerDisk* d) {
  d->nclose();
  NsdDiskConfig::release(d->configP);
  delete d;
}

}  // namespace

void NsdServerState::releM(NsdServerDisk* d) {
  if (--d->holdCount > 0) return;
  if (d->status == NSD_DELETING) thCond.broadcast(E_OK);
  if (d->orphaned) {
    mutex.release();
    destroyServerDisk(d);
    mutex.acquire();
  }
}

NsdServerDisk* findServerDisk(NsdId id) {
  ThMutexHolder h(&nsdSrv.mutex);
  return nsdSrv.findM(id);
}

void releServerDisk(NsdServerDisk* d) {
  ThMutexHolder h(&nsdSrv.mutex);
  nsdSrv.releM(d);
}

int nsdServerDiskStatus(NsdId id) {
  if (!nsdSrv.mutexReady) return -1;
  ThMutexHolder h(&nsdSrv.mutex);
  NsdServerDisk* d = nsdSrv.findM(id);
  if (d == nullptr) return -1;
  const int s = d->status;
  nsdSrv.releM(d);
  return s;
}

void NsdServerState::adjustThreads() {
  int toStart = 0;
  {
    ThMutexHolder h(&mutex);
    if (!serverStarted) return;
    desiredThreads = nsdDesiredThreads(int(disks.size()), cfgValues.nsdThreadsPerDisk,
                                       cfgValues.nsdMinWorkerThreads, cfgValues.nsdMaxWorkerThreads);
    if (desiredThreads > startedThreads) {
      toStart = desiredThreads - startedThreads;
      startedThreads = desiredThreads;
    } else if (desiredThreads < startedThreads) {
      reqCond.broadcast(E_OK);
    }
  }
  for (int i = 0; i < toStart; i++) {
    if (newThread(ThNameNsdWorker, workerBody, nullptr, ThPoolNsdWorkers) != nullptr) continue;
    ThMutexHolder h(&mutex);
    startedThreads -= toStart - i;
    desiredThreads = startedThreads;
    LOGASSERT(startedThreads > 0);
    break;
  }
}

Errno addServerDisk(NsdDiskConfig* cfg) {
  if (!cfg->isThisNodeAServer(cfg->myAddr())) return E_OK;
  NsdServerDisk* d = new (std::nothrow) NsdServerDisk;
  if (d == nullptr) return E_NOMEM;
  cfg->hold();
  d->configP = cfg;
  {
    ThMutexHolder h(&nsdSrv.mutex);
    NsdServerDisk*& head = nsdSrv.hash[cfg->nsdId.word(1) % NSD_HASH_BUCKETS];
    d->hashNextP = head;
    head = d;
    nsdSrv.disks.push_back(d);
  }
  nsdSrv.adjustThreads();
  return E_OK;
}

void removeServerDisk(NsdDiskConfig* cfg) {
  NsdServerDisk* d = nullptr;
  std::vector<NsdRequest*> orphans;
  {
    ThMutexHolder h(&nsdSrv.mutex);
    if (!nsdSrv.serverStarted) return;
    NsdServerDisk** link = &nsdSrv.hash[cfg->nsdId.word(1) % NSD_HASH_BUCKETS];
    while (*link != nullptr && (*link)->configP != cfg) link = &(*link)->hashNextP;
    if (*link == nullptr) return;
    d = *link;
    *link = d->hashNextP;
    for (NsdReqQueue* q : {&nsdSrv.reqQueue, &nsdSrv.suspQueue})
      q->takeIf([&](NsdRequest* r) { return r->id == cfg->nsdId; }, &orphans);
    for (NsdRequest* r : orphans) nsdSrv.unqueuedM(r);
    if (d->holdCount > 0) {
      d->status = NSD_DELETING;
      while (d->holdCount > 0) nsdSrv.thCond.wait(WaitNsdDeleteDisk, "waiting to delete server disk");
    }
    for (size_t i = 0; i < nsdSrv.disks.size(); i++)
      if (nsdSrv.disks[i] == d) {
        nsdSrv.disks.erase(nsdSrv.disks.begin() + long(i));
        break;
      }
  }
  // Their clients ask again, and are told where the disk is served now.
  for (NsdRequest* r : orphans) nsdAnswer(r, E_NSD_MOVED);
  nsdSrv.adjustThreads();
  destroyServerDisk(d);
}

Errno NsdServerDisk::nopen() {
  if (configP->localDevNameP == nullptr) return E_NODEV;
  // A disk that failed while open ("error", then "broken") still has its
  // device: closed before the new open takes its place.
  Disk* old;
  {
    ThMutexHolder h(&nsdSrv.mutex);
    old = diskP;
    diskP = nullptr;
  }
  if (old != nullptr) {
    old->devClose(0, E_OK);
    delete old;
  }
  // A plain file stands for the device here; the driver "file" opens it.
  struct stat st;
  const bool file = stat(configP->localDevNameP, &st) == 0 && S_ISREG(st.st_mode);
  Errno err = E_OK;
  Disk* disk = new Disk(configP->localDevNameP, file ? "file" : "disk", 512, nullptr, -1, -1,
                        &err, configP->fenceType);
  if (disk == nullptr) return E_NOMEM;
  if (err == E_OK) {
    const int flags = DevOpenKeepDisk | DevOpenNsdDesc | DevOpenQuiet;
    err = disk->devOpen(nullptr, flags, nullptr);
  }
  int64_t size = 0;
  if (err == E_OK) err = disk->calcDiskSize(&size);
  if (err != E_OK) {
    disk->devClose(0, E_OK);
    delete disk;
    return err;
  }
  disk->diskSize = size;
  ThMutexHolder h(&nsdSrv.mutex);
  disk->nsdServed = 1;
  diskP = disk;
  if (status == NSD_OPENING) status = NSD_READY;
  return E_OK;
}

void NsdServerDisk::nclose() {
  Disk* disk;
  {
    ThMutexHolder h(&nsdSrv.mutex);
    disk = diskP;
    diskP = nullptr;
    nsdSrv.setStatusM(this, NSD_INACTIVE);
  }
  if (disk != nullptr) {
    disk->devClose(0, E_OK);
    delete disk;
  }
}

int NsdServerDisk::sectorSize() const {
  return diskP != nullptr ? diskP->effectiveSectorSize() : 512;
}

Errno NsdServerDisk::sdoIO(DiskOperation op, int64_t sector, int nSectors, char* data,
                           bool durable) {
  // The bytes' type decides the write's durability, as for a local disk.
  return diskP->doDataIO(op, sector, nSectors, data, durable ? BufMetadata : BufData,
                         QueueHighPriority, op == DiskRead ? 1 : 0);
}

void NsdServerDisk::printErrMsg() {
  if (errMsgCount++ % 10 == 0)
    consprintf(stderr, CatGets(46, 2, "I/O to NSD disk, %s, fails. No such NSD locally found.\n"),
               configP->nameP);
}

// ---- buffers -----------------------------------------------------------------

NsdBuffer* NsdServerState::getBuffM(int32_t nBytes) {
  if (availBufP != nullptr && availBufP->size() >= nBytes) {
    NsdBuffer* b = availBufP;
    availBufP = b->nextP;
    return b;
  }
  nsdMemUse += nBytes;
  mutex.release();
  Buffer* data = Buffer::newBuffer(nBytes, BufData);
  NsdBuffer* b = data != nullptr ? new (std::nothrow) NsdBuffer{false, data, nullptr} : nullptr;
  if (b == nullptr) delete data;
  mutex.acquire();
  if (b == nullptr) {
    nsdMemUse -= nBytes;
    return nullptr;
  }
  if (nsdMemUse > highMemUse) highMemUse = nsdMemUse;
  return b;
}

void NsdServerState::freeBuffM(NsdBuffer* b) {
  // A worker that comes back from a pull after the stop gives its buffer up.
  if (b->persistent && !killRequested) {
    b->nextP = availBufP;
    availBufP = b;
    return;
  }
  nsdMemUse -= b->size();
  // The page pool's mutex comes before this one.
  mutex.release();
  delete b->bufP;
  delete b;
  mutex.acquire();
}

bool NsdServerState::memoryAvailableM() const {
  return availBufP != nullptr || nsdMemUse < bufferSpaceLimit();
}

void NsdRequest::dropWriteData() {
  if (writeDataP == nullptr) return;
  delete[] writeDataP;
  writeDataP = nullptr;
  nsdSrv.writeDataHeld -= nBytes;
}

// ---- shares ------------------------------------------------------------------

void NsdServerState::trimLoadM(NodeAddr a) {
  auto it = load.find(a.addr);
  if (it != load.end() && it->second.queued == 0 && it->second.active == 0) load.erase(it);
}

bool NsdServerState::eligibleM(const NsdRequest* r) {
  auto it = load.find(r->from.addr);
  return it == load.end() || it->second.active < workerShareM();
}

NsdRequest* NsdServerState::firstEligibleM() {
  for (NsdRequest* r = reqQueue.first(); r != nullptr; r = reqQueue.next(r))
    if (eligibleM(r)) return r;
  return nullptr;
}

void NsdServerState::unqueuedM(NsdRequest* r) {
  curRequests--;
  NsdNodeLoad& l = loadOfM(r->from);
  l.queued--;
  trimLoadM(r->from);
}

void NsdServerState::takenM(NsdRequest* r) {
  curRequests--;
  NsdNodeLoad& l = loadOfM(r->from);
  l.queued--;
  l.active++;
}

void NsdServerState::requeuedM(NsdRequest* r) {
  curRequests++;
  NsdNodeLoad& l = loadOfM(r->from);
  l.queued++;
  l.active--;
}

void NsdServerState::doneM(NodeAddr from) {
  NsdNodeLoad& l = loadOfM(from);
  l.active--;
  // A worker may have passed the sender's requests over for its share.
  if (l.queued > 0) reqCond.signal();
  trimLoadM(from);
}

void NsdServerState::coverOlderWritesM(NsdRequest* r) {
  for (NsdReqQueue* q : {&reqQueue, &suspQueue}) {
    std::vector<NsdRequest*> older;
    q->takeIf(
        [&](NsdRequest* o) {
          return o->type == nsdMsgWrite && o->from == r->from && o->id == r->id &&
                 o->sector == r->sector && o->nBytes <= r->nBytes;
        },
        &older);
    for (NsdRequest* o : older) {
      unqueuedM(o);
      // Its reply waits for r's write, which must be as durable.
      r->durable |= o->durable;
      // Its own covered ones come along.
      NsdRequest* last = o;
      while (last->coveredP != nullptr) last = last->coveredP;
      last->coveredP = r->coveredP;
      r->coveredP = o;
    }
  }
}

// ---- start and stop ------------------------------------------------------------

Errno nsdServerStart() {
  NsdServerState& s = nsdSrv;
  nsdServerSyncInit();
  {
    ThMutexHolder h(&s.mutex);
    if (s.serverStarted) return E_OK;
    // Workers of an earlier run that were waiting for a peer's data when it
    // stopped leave first: they count in the state being reset.
    while (s.startedThreads > 0) s.thCond.wait(WaitNsdWorkersExit, "waiting for worker threads to exit");
    s.resetM();
    s.serverStarted = true;  // lets addServerDisk find the table
  }
  Thread::changeThreadPoolSize(ThPoolNsdWorkers, cfgValues.nsdMaxWorkerThreads);
  Errno rc = E_OK;
  NsdDiskConfig::acquireConfigLock();
  for (NsdDiskConfig* e = NsdDiskConfig::nsdTabHeadP; e != nullptr && rc == E_OK; e = e->nextP)
    rc = addServerDisk(e);
  NsdDiskConfig::releaseConfigLock();
  for (int i = 0; i < PersistentBuffers && rc == E_OK; i++) {
    Buffer* data = Buffer::newBuffer(maxBlockSize(), BufData);
    NsdBuffer* b = data != nullptr ? new (std::nothrow) NsdBuffer{true, data, nullptr} : nullptr;
    if (b == nullptr) {
      delete data;
      rc = E_NOMEM;
      break;
    }
    ThMutexHolder h(&s.mutex);
    b->nextP = s.availBufP;
    s.availBufP = b;
    s.nsdMemUse += maxBlockSize();
    s.highMemUse = s.nsdMemUse;
  }
  if (rc != E_OK) {
    nsdServerStop();
    return rc;
  }
  s.adjustThreads();
  ClusterConfiguration* cc = ClusterConfiguration::findClusterByIndex(0);
  if (cc != nullptr && cc->getNodeStatus(myNodeAddr.get()) == NodeUp) nsdJoined();
  return E_OK;
}

// The stop waits for nothing that a peer decides: a worker waiting for a
// Write's data from its sender leaves on its own once the pull ends, and a
// server disk still held (by such a worker, a control message's handler or a
// hand-over in progress) is destroyed by its last release.
void nsdServerStop() {
  NsdServerState& s = nsdSrv;
  if (!s.mutexReady) return;
  std::vector<NsdServerDisk*> unused;
  std::vector<NsdRequest*> queued;
  NsdBuffer* kept = nullptr;  // the free buffers, given back after the mutex
  {
    ThMutexHolder h(&s.mutex);
    if (!s.serverStarted) return;
    s.killRequested = true;
    s.reqCond.broadcast(E_OK);
    s.thCond.broadcast(E_OK);
    while (s.startedThreads > s.pulling)
      s.thCond.wait(WaitNsdWorkersExit, "waiting for worker threads to exit");
    s.activeWaiters++;
    while (s.activeThreads > s.pulling || s.activeLocalIO > 0)
      s.thCond.wait(WaitNsdLocalIO, "waiting for local I/O to complete");
    s.activeWaiters--;
    while (s.availBufP != nullptr) {
      NsdBuffer* b = s.availBufP;
      s.availBufP = b->nextP;
      s.nsdMemUse -= b->size();
      b->nextP = kept;
      kept = b;
    }
    // Queued requests are not answered, the daemon is going; none is left
    // for a later start to perform.
    for (NsdReqQueue* q : {&s.reqQueue, &s.suspQueue})
      q->takeIf([](NsdRequest*) { return true; }, &queued);
    for (NsdRequest* r : queued) s.unqueuedM(r);
    for (NsdServerDisk* d : s.disks) {
      if (d->holdCount > 0)
        d->orphaned = true;
      else
        unused.push_back(d);
    }
    s.disks.clear();
    for (NsdServerDisk*& head : s.hash) head = nullptr;
    s.serverStarted = false;
  }
  while (NsdBuffer* b = kept) {
    kept = b->nextP;
    delete b->bufP;
    delete b;
  }
  for (NsdRequest* r : queued) nsdDropRequest(r);
  for (NsdServerDisk* d : unused) destroyServerDisk(d);
}

NsdServerCounts nsdServerCounts() {
  NsdServerCounts c{};
  if (!nsdSrv.mutexReady) return c;
  ThMutexHolder h(&nsdSrv.mutex);
  c.nServerDisks = int(nsdSrv.disks.size());
  c.nThreads = nsdSrv.nThreads;
  c.startedThreads = nsdSrv.startedThreads;
  c.desiredThreads = nsdSrv.desiredThreads;
  c.curRequests = nsdSrv.curRequests;
  c.nsdMemUse = nsdSrv.nsdMemUse;
  return c;
}

// ---- requests ------------------------------------------------------------------

void nsdDropRequest(NsdRequest* r) {
  while (NsdRequest* c = r->coveredP) {
    r->coveredP = c->coveredP;
    delete c;
  }
  delete r;
}

void nsdAnswer(NsdRequest* r, Errno rc) {
  for (NsdRequest* c = r; c != nullptr; c = c->coveredP) {
    if (rc == E_OK)
      zvcSendReplyVa(&c->ctx, nullptr, -1);
    else
      zvcErrorReply(&c->ctx, rc, false);
  }
  nsdDropRequest(r);
}

namespace {

// The sender gave the request up: it failed since the request came, or this
// node did (its clients have sent their requests elsewhere).
bool givenUp(const NsdRequest* r) {
  NodeDirectory* cc = r->ctx.ccP;
  return r->ctx.incarnation.hasFailed(cc) ||
         (cc != nullptr && cc->getNodeFailureCount(myNodeAddr.get()) != r->myFailures);
}

// A Write's data: with the request, or pulled from the sender within a time
// limit and in full. Mutex not held.
Errno writeData(NsdRequest* r, NsdBuffer* buf) {
  if (r->writeDataP != nullptr) {
    memcpy(buf->data(), r->writeDataP, size_t(r->nBytes));
    r->dropWriteData();
    return E_OK;
  }
  NsdServerState& s = nsdSrv;
  {
    ThMutexHolder h(&s.mutex);
    s.pulling++;
  }
  HiResTime limit(uint32_t(NSD_PULL_SECONDS), 0u);
  const Errno rc = zvcGetData(r->ctx.ccP, &r->ctx.hdr, int(r->nBytes), buf->data(), &limit);
  ThMutexHolder h(&s.mutex);
  s.pulling--;
  if (s.killRequested) s.thCond.broadcast(E_OK);
  return rc != E_OK ? rc : s.killRequested ? Errno(E_DAEMON_DEATH) : Errno(E_OK);
}

// Mutex held on entry and exit. Performs one request; true when the caller
// deletes it.
bool processRequest(NsdRequest* r, NsdBuffer* buf) {
  NsdServerState& s = nsdSrv;
  NsdServerDisk* d = s.findM(r->id);
  Errno rc = E_OK;
  bool replied = false;
  if (d == nullptr) {
    rc = E_NODEV;
  } else if (d->suspended > 0) {
    s.suspQueue.append(r);
    s.requeuedM(r);
    s.releM(d);
    return false;
  } else {
    if (d->status != NSD_ACTIVE) s.waitForReOpenM();
    d->ioCount++;
    s.activeQueue.append(r);
    int status = d->status;
    const int disposition = givenUp(r) ? int(NSD_REQ_PURGED) : r->disposition;
    s.mutex.release();
    if (status == NSD_BROKEN && disposition == NSD_REQ_NORMAL) {
      // The device is gone here: the next server takes the disk, and the
      // client is sent there (311).
      nsdMoveBroken(d);
      ThMutexHolder h(&s.mutex);
      status = d->status;
    }
    if (status == NSD_ACTIVE && disposition == NSD_REQ_NORMAL) {
      const int ss = d->sectorSize();
      const NodeAddr client(r->ctx.hdr.sender_addr);
      // A fenced client's refusal says nothing of the disk: no hand-over.
      bool refused = false;
      // Nor does a Write whose data did not come: its sender's failure.
      bool pullFailed = false;
      if (r->nBytes % ss != 0) {
        rc = E_INVAL;
      } else if (r->type == nsdMsgRead) {
        rc = nsdClientIO(d, client, DiskRead, r->sector, r->nBytes / ss, buf->data(), false,
                         &refused);
        if (rc == E_OK) {
          for (NsdRequest* c = r; c != nullptr; c = c->coveredP)
            zvcSendReplyVa(&c->ctx, nullptr, int(r->nBytes), buf->data(), -1);
          replied = true;
        }
      } else {
        rc = writeData(r, buf);
        pullFailed = rc != E_OK;
        if (rc == E_OK)
          rc = nsdClientIO(d, client, DiskWrite, r->sector, r->nBytes / ss, buf->data(), r->durable,
                           &refused);
        if (rc == E_OK) {
          for (NsdRequest* c = r; c != nullptr; c = c->coveredP) zvcSendReplyVa(&c->ctx, nullptr, -1);
          replied = true;
        }
      }
      if (!refused && !pullFailed &&
          (rc == E_IO || (rc == E_NODEV && strcmp(d->configP->ldevType, "qld") == 0))) {
        // This request's transfer is over: the hand-over drains the disk's
        // I/O and would wait for it forever.
        s.mutex.acquire();
        s.reqDoneM(d, r);
        s.mutex.release();
        rc = nsdIOErrorHandover(d, rc, r->sector, r->nBytes / ss);
      }
    } else if (disposition == NSD_REQ_PURGED) {
      replied = true;  // the sender failed, or gave the request up: nobody waits
    } else if (disposition == NSD_REQ_RETURNED) {
      rc = E_NSD_MOVED;
    } else if (status == NSD_READY || status == NSD_ERROR || status == NSD_MOVED) {
      rc = E_NSD_MOVED;
    } else {
      rc = E_NODEV;
    }
    s.mutex.acquire();
  }
  if (!replied) {
    s.mutex.release();
    for (NsdRequest* c = r; c != nullptr; c = c->coveredP)
      zvcErrorReply(&c->ctx, rc != E_OK ? rc : E_INVAL, false);
    s.mutex.acquire();
  }
  if (d != nullptr) {
    if (s.activeQueue.contains(r)) s.reqDoneM(d, r);
    s.releM(d);
  }
  return true;
}

// A worker that has just served a request watches the queue a little before
// it sleeps: a client's next request, which often follows within that time,
// then finds it awake (no wake-up between the receiving thread and it).
constexpr int WorkSpinMicros = 200;

// Mutex held; released while watching.
void watchForWorkM(NsdServerState& s) {
  const uint32_t seen = s.arrivals.load(std::memory_order_relaxed);
  s.spinning++;
  s.mutex.release();
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(WorkSpinMicros);
  for (int i = 0; s.arrivals.load(std::memory_order_acquire) == seen; i++) {
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= end) break;
    __builtin_ia32_pause();
  }
  s.mutex.acquire();
  s.spinning--;
}

void workerBody(void*) {
  NsdServerState& s = nsdSrv;
  ThMutexHolder h(&s.mutex);
  s.nThreads++;
  bool served = false;
  for (;;) {
    NsdRequest* first = nullptr;
    while (!(((first = s.firstEligibleM()) != nullptr && s.nsdJoinComplete && s.suspendCount <= 0 &&
              s.memoryAvailableM()) ||
             s.reOpenRequested || s.killRequested || s.nThreads > s.desiredThreads)) {
      if (served) {
        served = false;
        watchForWorkM(s);
        continue;
      }
      s.reqCond.wait(WaitNsdWork, "waiting for work");
    }
    if (s.killRequested) break;
    if (s.reOpenRequested) {
      s.reOpenRequested = false;
      s.doReOpenM();
      continue;
    }
    if (s.nThreads > s.desiredThreads) break;
    s.activeThreads++;
    if (s.activeThreads > s.highestActive) s.highestActive = s.activeThreads;
    NsdBuffer* buf = s.getBuffM(first->nBytes);
    if (buf == nullptr) {
      s.activeThreadDoneM();
      s.mutex.release();
      Thread::delayFor(HiResTime(0u, 500000000u), WaitNsdWorkerMemory, "nsdWorkerThread waiting for memory");
      s.mutex.acquire();
      continue;
    }
    for (NsdRequest* r = s.reqQueue.first(); r != nullptr && !s.killRequested && !s.reOpenRequested;) {
      if (r->nBytes > buf->size() || !s.eligibleM(r)) {
        r = s.reqQueue.next(r);
        continue;
      }
      s.reqQueue.remove(r);
      s.takenM(r);
      s.totRequests++;
      const NodeAddr from = r->from;
      if (processRequest(r, buf)) {
        nsdDropRequest(r);
        s.doneM(from);
      }
      served = true;
      r = s.reqQueue.first();
    }
    s.freeBuffM(buf);
    s.activeThreadDoneM();
  }
  s.nThreads--;
  if (--s.startedThreads == 0 || s.nThreads == 0 || s.killRequested) s.thCond.broadcast(E_OK);
}

// Read and Write: queued for a worker. writeData: a Write's data that came
// with the request, or null.
Errno queueRequest(RpcContext* ctx, const NsdRequestRec& rec, const char* writeData) {
  NsdServerState& s = nsdSrv;
  // The byte count is the peer's: bounded before any buffer is made for it.
  if (rec.nBytes <= 0 || rec.nBytes > maxBlockSize())
    return zvcRefuse(ctx, "NSD request byte count out of range", E_MSGSIZE);
  if (rec.sector < 0) return zvcRefuse(ctx, "NSD request sector out of range");
  if (!isNsdServerStarted()) return E_NODEV;
  NsdRequest* r = new (std::nothrow) NsdRequest;
  if (r == nullptr) return E_NOMEM;
  r->sector = rec.sector;
  r->nBytes = rec.nBytes;
  r->durable = r->type == nsdMsgWrite && (rec.flags & NsdReqDurable) != 0;
  r->id = rec.id;
  r->type = ctx->hdr.msg_type;
  r->ctx = *ctx;
  r->from = NodeAddr(ctx->hdr.sender_addr);
  r->myFailures = ctx->ccP != nullptr ? ctx->ccP->getNodeFailureCount(myNodeAddr.get()) : 0;
  // The message's buffer goes when the handler returns: the data is kept
  // while the copies stay within the buffers' share of the page pool, else
  // the worker pulls it from the sender as for a large write.
  if (writeData != nullptr &&
      s.writeDataHeld.fetch_add(rec.nBytes) + rec.nBytes <= bufferSpaceLimit()) {
    r->writeDataP = new (std::nothrow) char[size_t(rec.nBytes)];
    if (r->writeDataP != nullptr)
      memcpy(r->writeDataP, writeData, size_t(rec.nBytes));
    else
      s.writeDataHeld -= rec.nBytes;
  } else if (writeData != nullptr) {
    s.writeDataHeld -= rec.nBytes;
  }
  bool full = false;
  {
    ThMutexHolder h(&s.mutex);
    if (s.serverStarted) {
      NsdNodeLoad* l = &s.loadOfM(r->from);
      full = s.curRequests >= NSD_MAX_QUEUED || l->queued >= NSD_NODE_MAX_QUEUED;
      if (!full) {
        // Covering may take the sender's last queued request and with it
        // its entry: the entry is looked up again after.
        if (r->type == nsdMsgWrite) {
          s.coverOlderWritesM(r);
          l = &s.loadOfM(r->from);
        }
        s.reqQueue.append(r);
        s.curRequests++;
        l->queued++;
        if (s.curRequests > s.highestReq) s.highestReq = s.curRequests;
        s.arrivals.fetch_add(1, std::memory_order_release);
        // A worker that watches the queue takes it without being woken.
        if (s.spinning == 0) s.reqCond.signal();
        return E_LATER2;
      }
      s.trimLoadM(r->from);
    }
  }
  delete r;
  if (!full) return E_NODEV;
  // The client asks again after a pause.
  return zvcRefuse(ctx, "NSD request beyond the queue's share of its sender", E_AGAIN);
}

}  // namespace

Errno nsdLocalIO(NsdId id, DiskOperation op, int64_t sector, int32_t nBytes, char* data,
                 bool durable) {
  NsdServerState& s = nsdSrv;
  if (!s.mutexReady) return E_NODEV;
  s.mutex.acquire();
  NsdServerDisk* d = s.findM(id);
  if (d == nullptr) {
    s.mutex.release();
    return E_NODEV;
  }
  if (d->status != NSD_ACTIVE) s.waitForReOpenM();
  while (d->suspended > 0) s.thCond.wait(WaitNsdResumeIO, "waiting for resume NSD I/O");
  if (d->status == NSD_BROKEN) s.moveBrokenM(d);
  Errno rc = E_OK;
  if (d->status != NSD_ACTIVE) {
    rc = d->status == NSD_READY || d->status == NSD_ERROR || d->status == NSD_MOVED ? E_NSD_MOVED
                                                                                  : E_NODEV;
  } else if (s.killRequested) {
    rc = E_DAEMON_DEATH;
  } else if (nBytes <= 0 || nBytes % d->sectorSize() != 0) {
    rc = E_INVAL;
  }
  if (rc != E_OK) {
    s.releM(d);
    s.mutex.release();
    return rc;
  }
  s.activeLocalIO++;
  d->ioCount++;
  s.mutex.release();
  const int ss = d->sectorSize();
  rc = d->sdoIO(op, sector, nBytes / ss, data, op == DiskWrite && durable);
  s.mutex.acquire();
  s.activeLocalIO--;
  d->ioCount--;
  if (s.activeLocalIO == 0 && s.activeWaiters > 0)
    s.thCond.broadcast(E_OK);
  else if (d->ioCount == 0 && d->suspended > 0)
    s.thCond.broadcast(E_OK);
  s.mutex.release();
  if (rc == E_IO || (rc == E_NODEV && strcmp(d->configP->ldevType, "qld") == 0))
    rc = nsdIOErrorHandover(d, rc, sector, nBytes / ss);
  releServerDisk(d);
  return rc;
}

void setServerSlots(NsdDiskConfig* cfg, int nServers, const NodeAddr* slots) {
  ThMutexHolder h(&nsdSrv.mutex);
  cfg->nServers = nServers;
  for (int i = 0; i < NSD_MAX_SERVERS; i++) cfg->servers[i] = slots[i];
}

int getServerSlots(const NsdDiskConfig* cfg, NodeAddr* slots) {
  ThMutexHolder h(&nsdSrv.mutex);
  for (int i = 0; i < NSD_MAX_SERVERS; i++) slots[i] = cfg->servers[i];
  return cfg->nServers;
}

void setEntryNsdId(NsdDiskConfig* cfg, NsdId id) {
  ThMutexHolder h(&nsdSrv.mutex);
  cfg->nsdId = id;
}

NsdId getEntryNsdId(const NsdDiskConfig* cfg) {
  ThMutexHolder h(&nsdSrv.mutex);
  return cfg->nsdId;
}

// ---- handlers --------------------------------------------------------------------

uint32_t nsdBodyLen(const RpcContext* ctx, const char* data) {
  return data != nullptr ? ctx->hdr.msg_len : 0;
}

Errno nsdHandleIO(RpcContext* ctx, char* data) {
  if (fromOtherCluster(ctx)) return E_NSD_REMOTE;
  const uint32_t len = nsdBodyLen(ctx, data);
  NsdRequestRec rec;
  if (decodeNsdRequest(data, len, ctx->nodeChar, &rec) != E_OK) return zvcRefuse(ctx, "short NSD request");
  const bool withData = ctx->hdr.msg_type == nsdMsgWrite && rec.nBytes > 0 &&
                        rec.nBytes <= NSD_WRITE_DATA_MAX && len == uint32_t(NSD_REQ_LEN + rec.nBytes);
  return queueRequest(ctx, rec, withData ? data + NSD_REQ_LEN : nullptr);
}

Errno nsdHandleGetInfo(RpcContext* ctx, char* data) {
  if (fromOtherCluster(ctx)) return E_NSD_REMOTE;
  NsdId id;
  if (decodeNsdId(data, nsdBodyLen(ctx, data), &id) != E_OK) return zvcRefuse(ctx, "short NSD id");
  return nsdGetInfo(ctx, id);
}

Errno nsdHandleFence(RpcContext* ctx, char* data) {
  if (fromOtherCluster(ctx)) return E_NSD_REMOTE;
  return nsdFence(ctx, data, nsdBodyLen(ctx, data));
}

int eeNsdDiskInfoDump(const char* name, char* buf, int len) {
  if (len <= 0) return 0;
  // The entry first: the configuration lock comes before the server mutex.
  NsdDiskConfig* cfg = nsdLookup(ClusterConfiguration::findClusterByIndex(0), name);
  NodeAddr slots[NSD_MAX_SERVERS] = {NODE_NONE, NODE_NONE};
  if (cfg != nullptr) getServerSlots(cfg, slots);
  NsdServerState& s = nsdSrv;
  const char* status = "unknown";
  int ioCount = 0;
  int64_t sizeMiB = 0;
  {
    ThMutexHolder h(&s.mutex);
    for (NsdServerDisk* d : s.disks) {
      if (!s.serverStarted || d->configP != cfg) continue;
      status = nsdStatusText(d->status);
      ioCount = d->ioCount;
      if (d->diskP != nullptr) sizeMiB = d->diskP->diskSize / (1048576 / d->sectorSize());
      break;
    }
  }
  NsdDiskConfig::release(cfg);
  char pri[NODEADDR_STRLEN], bak[NODEADDR_STRLEN];
  const int n = snprintf(buf, size_t(len),
                         "_nsddisk_ _name_ %s _dstatus_ %s _iocnt_ %d _size_ %d _addrpri_ %s "
                         "_addrbak_ %s\n",
                         name, status, ioCount, int(sizeMiB), slots[0].tostring(pri),
                         slots[1].tostring(bak));
  return n < 0 ? 0 : n < len ? n : len - 1;
}

void nsdServerDump() {
  NsdServerState& s = nsdSrv;
  if (!s.mutexReady) return;
  ThMutexHolder h(&s.mutex);
  if (!s.serverStarted) return;
  dprintf("\nWorker threads: running %d, started %d, desired %d, active %d, highest %d\n",
          s.nThreads, s.startedThreads, s.desiredThreads, s.activeThreads, s.highestActive);
  dprintf("Requests: pending %d, highest pending %d, total processed %lld\n", s.curRequests,
          s.highestReq, static_cast<long long>(s.totRequests));
  dprintf("Buffer use: current %lld, highest %lld\n", static_cast<long long>(s.nsdMemUse),
          static_cast<long long>(s.highMemUse));
  dprintf("Server state: suspendCount %d, killRequested %d, activeLocalIO %d\n", s.suspendCount,
          int(s.killRequested), s.activeLocalIO);
  dprintf("  reOpenRequested %d, reOpenInProgress %d, nsdJoinComplete %d, osdRequests 0x%x\n",
          int(s.reOpenRequested), int(s.reOpenInProgress), int(s.nsdJoinComplete), s.osdRequests);
  const struct {
    const char* title;
    NsdReqQueue* q;
  } queues[] = {{"\nPending requests:\n", &s.reqQueue},
                {"\nSuspended requests:\n", &s.suspQueue},
                {"\nActive requests:\n", &s.activeQueue}};
  for (const auto& q : queues) {
    if (q.q->empty()) continue;
    dprintf("%s", q.title);
    for (NsdRequest* r = q.q->first(); r != nullptr; r = q.q->next(r)) {
      char id[NSDID_COLON_LEN], from[NODEADDR_STRLEN];
      dprintf("    nsdId %s, msg_type %d, from %s, sector %lld, nBytes %d\n", r->id.toStringColon(id),
              r->type, NodeAddr(r->ctx.hdr.sender_addr).tostring(from),
              static_cast<long long>(r->sector), r->nBytes);
    }
  }
  if (s.disks.empty()) return;
  dprintf("\nServer disks:\n\n  Disk name   NsdId              Status    Hold I/O\n"
          "  ----------  -----------------  --------  ---- ---\n");
  for (NsdServerDisk* d : s.disks) {
    char id[NSDID_COLON_LEN];
    dprintf("  %-11s %-18s %-9s %-4d %-3d\n", d->configP->nameP, d->configP->nsdId.toStringColon(id),
            nsdStatusText(d->status), d->holdCount, d->ioCount);
  }
  dprintf("\n");
}
