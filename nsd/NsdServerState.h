#pragma once
// The NSD server's state, shared by the server (NsdServer.cpp) and its
// takeover machinery (NsdRecovery.cpp); every field is guarded by the
// server mutex.

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "classes/zvcomm/RpcContext.h"
#include "disk/Buffer.h"
#include "nsd/NsdServer.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"

class Disk;

constexpr int NSD_HASH_BUCKETS = 10;

struct NsdServerDisk {
  NsdDiskConfig* configP = nullptr;
  Disk* diskP = nullptr;
  int32_t status = NSD_INACTIVE;
  NsdServerDisk* hashNextP = nullptr;
  int32_t holdCount = 0;
  int32_t ioCount = 0;
  int32_t suspended = 0;
  bool recoveryActive = false;
  int32_t errMsgCount = 0;
  NodeAddr activeServer{NODE_NONE};
  // The server stopped while the disk was held: the last release destroys it.
  bool orphaned = false;

  Errno nopen();
  void nclose();
  int sectorSize() const;
  // A durable write is on stable storage when it completes.
  Errno sdoIO(DiskOperation op, int64_t sector, int nSectors, char* data, bool durable);
  // "No such NSD locally found" on the 1st and every 10th occurrence.
  void printErrMsg();
};

enum : int32_t { NSD_REQ_NORMAL = 0, NSD_REQ_PURGED = 1, NSD_REQ_RETURNED = 2 };

struct NsdRequest {
  NsdRequest() = default;
  NsdRequest(const NsdRequest&) = delete;
  NsdRequest& operator=(const NsdRequest&) = delete;
  ~NsdRequest() { dropWriteData(); }
  // Gives back the copy of a Write's data that came with the request.
  void dropWriteData();

  int64_t sector = 0;
  int32_t nBytes = 0;
  bool durable = false;  // a Write on stable storage before its reply
  int32_t disposition = NSD_REQ_NORMAL;
  uint8_t type = 0;
  RpcContext ctx;  // what the worker replies through
  NodeAddr from;   // the sender, whose share of the queue and workers it counts in
  NsdId id;
  // Older Writes of the same sender that this one covers, taken off the
  // queue when it came: their sender has given them up for this one, which
  // answers them with its own outcome.
  NsdRequest* coveredP = nullptr;
  uint32_t myFailures = 0;  // this node's failure count when it came
  // A Write's nBytes of data when they came with the request (counted in
  // NsdServerState::writeDataHeld); null: the worker pulls them.
  char* writeDataP = nullptr;
  NsdRequest* nextP = nullptr;
  NsdRequest* prevP = nullptr;
};

// A circular list of requests with a dummy head.
class NsdReqQueue {
 public:
  NsdReqQueue() { head_.nextP = head_.prevP = &head_; }
  NsdReqQueue(const NsdReqQueue&) = delete;
  NsdReqQueue& operator=(const NsdReqQueue&) = delete;
  bool empty() const { return head_.nextP == &head_; }
  NsdRequest* first() { return empty() ? nullptr : head_.nextP; }
  NsdRequest* next(NsdRequest* r) { return r->nextP == &head_ ? nullptr : r->nextP; }
  void append(NsdRequest* r) {
    r->prevP = head_.prevP;
    r->nextP = &head_;
    head_.prevP->nextP = r;
    head_.prevP = r;
  }
  void remove(NsdRequest* r) {
    r->prevP->nextP = r->nextP;
    r->nextP->prevP = r->prevP;
    r->nextP = r->prevP = nullptr;
  }
  bool contains(const NsdRequest* r) const {
    for (const NsdRequest* p = head_.nextP; p != &head_; p = p->nextP)
      if (p == r) return true;
    return false;
  }
  // Unlinks every request that pred selects, in order, onto out.
  template <typename Pred>
  void takeIf(Pred pred, std::vector<NsdRequest*>* out) {
    for (NsdRequest* r = first(); r != nullptr;) {
      NsdRequest* n = next(r);
      if (pred(r)) {
        remove(r);
        out->push_back(r);
      }
      r = n;
    }
  }
  template <typename F>
  void forEach(F f) {
    for (NsdRequest* r = first(); r != nullptr; r = next(r)) f(r);
  }

 private:
  NsdRequest head_;
};

struct NsdBuffer {
  bool persistent;
  Buffer* bufP;
  NsdBuffer* nextP;
  char* data() const { return bufP->getDataP(); }
  int32_t size() const { return bufP->getDataLen(); }
};

// Requests of one sender: queued (pending or suspended) and being performed.
struct NsdNodeLoad {
  int queued = 0;
  int active = 0;
};

// Bounds of what one node may hold of the server: a quarter of the queue
// (whose length is bounded too) and half of the workers, so that nodes that
// never answer (a write's pull) or flood the server leave it to the others.
constexpr int NSD_MAX_QUEUED = 4096;
constexpr int NSD_NODE_MAX_QUEUED = NSD_MAX_QUEUED / 4;
// Seconds a worker waits for the data of a Write it pulls from the sender.
constexpr int NSD_PULL_SECONDS = 30;

struct NsdServerState {
  RankedMutex<RankNsdServer> mutex;
  ThCond reqCond;  // "NSD queue": wakes workers
  ThCond thCond;   // "NSD server": state changes
  std::atomic<bool> mutexReady{false};  // set once, read by handlers without the mutex
  // Bytes of Write data held by queued requests; changed without the mutex,
  // by handlers and by the threads that finish requests.
  std::atomic<int64_t> writeDataHeld{0};

  bool serverStarted = false;
  int nThreads = 0, startedThreads = 0, desiredThreads = 0, activeThreads = 0, highestActive = 0;
  int curRequests = 0, highestReq = 0;
  uint64_t totRequests = 0;
  int64_t nsdMemUse = 0, highMemUse = 0;
  bool killRequested = false;
  int activeLocalIO = 0, activeWaiters = 0, suspendCount = 0;
  bool reOpenRequested = false, reOpenInProgress = false, nsdJoinComplete = false;
  uint32_t osdRequests = 0;

  int pulling = 0;  // workers waiting for a Write's data from its sender
  // Workers that look for the next request a little before they sleep, and
  // the count of requests queued, which they watch meanwhile.
  int spinning = 0;
  std::atomic<uint32_t> arrivals{0};

  NsdServerDisk* hash[NSD_HASH_BUCKETS] = {};
  std::vector<NsdServerDisk*> disks;  // in the order they were added
  NsdReqQueue reqQueue, suspQueue, activeQueue;
  NsdBuffer* availBufP = nullptr;
  std::unordered_map<uint32_t, NsdNodeLoad> load;  // by sender, entries with requests only

  NsdNodeLoad& loadOfM(NodeAddr a) { return load[a.addr]; }
  // A request left the queues for good (answered or dropped), was taken by
  // a worker, went back to the queues from a worker (a suspended disk), or
  // its worker is done with it.
  void unqueuedM(NsdRequest* r);
  void takenM(NsdRequest* r);
  void requeuedM(NsdRequest* r);
  void doneM(NodeAddr from);
  // A new Write from r's sender: older queued Writes of the same sender
  // that r covers whole (from the same sector, no longer) were given up for
  // r, a resend: they join its covered list instead of being run.
  void coverOlderWritesM(NsdRequest* r);
  // Drops the entry of a sender without requests.
  void trimLoadM(NodeAddr a);
  // Workers one sender may occupy at once.
  int workerShareM() const { return desiredThreads > 1 ? (desiredThreads + 1) / 2 : 1; }
  // The first pending request a worker may take now (its sender below its
  // share of the workers), or null.
  NsdRequest* firstEligibleM();
  bool eligibleM(const NsdRequest* r);

  void resetM() {
    nThreads = startedThreads = desiredThreads = activeThreads = highestActive = 0;
    curRequests = highestReq = 0;
    totRequests = 0;
    nsdMemUse = highMemUse = 0;
    killRequested = reOpenRequested = reOpenInProgress = nsdJoinComplete = false;
    activeLocalIO = activeWaiters = suspendCount = 0;
    osdRequests = 0;
    pulling = 0;
    load.clear();
  }
  // The server disk of id with a hold taken, or null.
  NsdServerDisk* findM(NsdId id);
  // Drops a hold. The last hold of an orphaned disk destroys it (the mutex
  // is released around that).
  void releM(NsdServerDisk* d);
  // A disk's status, unless it is being deleted: what it was doing when its
  // removal began no longer counts.
  void setStatusM(NsdServerDisk* d, int status) {
    if (d->status != NSD_DELETING) d->status = status;
  }
  void adjustThreads();
  // A buffer is made and destroyed with the mutex released: the page
  // pool's mutex comes before it.
  NsdBuffer* getBuffM(int32_t nBytes);
  void freeBuffM(NsdBuffer* b);
  bool memoryAvailableM() const;
  void reqDoneM(NsdServerDisk* d, NsdRequest* r);
  // A thread gave its buffer back: the stop and a suspension wait for the
  // last one.
  void activeThreadDoneM() {
    if (--activeThreads == 0 && (suspendCount > 0 || activeWaiters > 0)) thCond.broadcast(E_OK);
  }
  // Waits while a reopen is requested or runs, or the join is not complete.
  void waitForReOpenM();
  void doReOpenM();
  // A broken disk: the next server is asked to take it (mutex released
  // around the request).
  void moveBrokenM(NsdServerDisk* d);
};
extern NsdServerState nsdSrv;

NsdServerDisk* findServerDisk(NsdId id);
// A request and the ones it covers: answered with rc (an empty reply when 0)
// and deleted; or deleted without an answer.
void nsdAnswer(NsdRequest* r, Errno rc);
void nsdDropRequest(NsdRequest* r);
void releServerDisk(NsdServerDisk* d);
void nsdJoined();
// After an I/O error on this node's device: the next server verifies the
// sectors and takes the disk (311), or the error stays.
// A broken disk, server mutex not held: the next server is asked to take it
// ("moved"); one that answers 19 leaves it "failed".
void nsdMoveBroken(NsdServerDisk* d);
Errno nsdIOErrorHandover(NsdServerDisk* d, Errno err, int64_t sector, int nSectors);
Errno nsdGetInfo(RpcContext* ctx, NsdId id);
// The longest Read or Write (and IOVerify) the server takes: its maximum
// block size.
int32_t nsdMaxRequestBytes();
