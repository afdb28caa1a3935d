// "allocmap sgname inode op...": the block allocation map object of an open
// file system over a scratch map file (the given reserved inode), in the
// file system's own geometry, driven operation by operation. The map stays
// registered with the file system (the "alloc" dumps print it) until
// "close" or the end of the command.
//
//   create          the map file: its inode and the blocks of its records
//   open            the map made over the file: "open: err E segments S
//                   disks D regions R per region P priming T", then
//                   "disk I subblocks N" per disk
//   disk I S G      disk I given status S and allocation segment G for the
//                   rest of the command (restored at its end)
//   usage I D M     disk I holds data D and metadata M (0 or 1) likewise
//   reinit          reInitialize: "reinit: err E segments S"
//   flag            the alloc flag's three modes raced on four threads:
//                   "flag: order ..." in the order they got it
//   queue R N       N frees queued on region R (its region made here)
//   discard R       region R's queued frees dropped
//   clean           "clean C"
//   relinquish      relinquishAll
//   info N M        the manager's answer of N disks given with room for M
//                   (disk i: i + 100 full blocks, i subblocks)
//   get F N         getFreeInfoForSomeDisks from disk F for N disks, old
//                   information taken: "get: err E n N err X first A B"
//   grow S          the file grown for S segments per region, its blocks
//                   allocated by the map itself: "grow: err E blocks B"
//   format          every region's segments formatted from the scratch
//                   allocator's use of the disks, on the format workers
//   rewrite         every region's segments rewritten in the present
//                   layout (disks being added get fresh sections)
//   check           every segment read back, checked and counted:
//                   "check: segments S bad B free F unfrag U"
//   space D U F     disk D's free space in the alloc slots' summary changed
//                   by U whole-block and F fragment subblocks (the summary
//                   made current first, nothing free): "space: disk D
//                   allocatable A data N meta M current C"
//   bitmap          "bitmap data D meta M bits ..." of the allocatable disks
//   log             the file system's test log under the map's changes
//                   (after "format", which writes without one)
//   ship R D        region R taken as this node's, a block and a 3-subblock
//                   fragment allocated in it on disk D, then one batch as
//                   another node ships it: the block, the fragment, a
//                   subblock beyond the region, one on a disk beyond the
//                   file system, and the block again, applied as the
//                   region's owner applies a shipped batch: "ship: figures data F meta M" before
//                   the allocations, after them and after the batch,
//                   "ship: elem I disk X" (-1 not applied), "ship: applied
//                   A dealloc errors E"
//   grant R         region R granted to this node as the manager's reply
//                   grants it, under list limits that keep every region
//                   granted, its figures made current: "grant: err E"
//   alloc D N T P   one replica of N subblocks (T 1 data, 0 metadata) on
//                   disk D (-1 any) beside allocation P's replicas (-1
//                   none): "alloc: err E #I disk X fg G sector S lsn L"
//                   (L: the allocation's log record, 0 without a log)
//   only D N        N subblocks on disk D alone, likewise ("only: ...")
//   fill D N T      allocations as "alloc" until one fails: "fill: n C
//                   err E"
//   parallel K N S T  K threads at once making N replicas of S
//                   subblocks of kind T between them on any disk, each thread
//                   stopping at its first failure: "parallel: err E done
//                   C overlaps O" (E the first failure, O allocations
//                   overlapping another of the run)
//   free I L F      allocation I (-1 the last) freed with log sequence
//                   number L and flags F: "free: err E"
//   repeat I K L    allocation I freed K times more, queued with L: "repeat:
//                   err E"
//   held            the map's and the dealloc queue's dumps while another
//                   thread holds the alloc and dealloc mutexes
//   freeall L       every allocation not yet freed, likewise ("freeall:")
//   freeat D S N    an N-subblock block at sector S of disk D freed at
//                   once: "freeat: err E"
//   flush F         the dealloc queues flushed with flags F: "flush: err E"
//   flushall        every node's dealloc queues of the file system flushed
//                   (the nodes that have it open and this one): "flushall:
//                   err E"
//   sync F          the map's sync with flags F: "sync: err E"
//   clock S         the sync periods' clock moved on by S seconds
//   queues          "queues: qSub Q highSeq H flushSeq F regions R immed I
//                   queued U helpers S conscripted C syncs Y skipped K"
//   figures R       region R's figures and the map's totals: "figures R:
//                   data D meta M totals data TD meta TM"
//   nomem N         the next operation with its N-th allocation failing (as
//                   on a node short of memory), then "nomem N: failed F" (F
//                   0 when it made fewer)
//   dealloc L       the dealloc queue dump at level L
//   dump L          the map's dump at level L
//   close           the map closed: flush and relinquishAll, then deleted

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "classes/basic/AllocFaults.h"
#include "classes/basic/Bitmap.h"
#include "classes/basic/DumpOutput.h"
#include "fs/AllocMapLocal.h"
#include "fs/SGAllocMap.h"
#include "fs/llalloc.h"
#include "log/LogRecovery.h"
#include "log/TestLog.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/AllocGrant.h"
#include "testcmd/InodeWriteTest.h"
#include "testcmd/LLFileTest.h"
#include "testcmd/ScratchMapOps.h"

namespace {

struct SavedDisk {
  int index;
  int32_t status;
  int32_t allocSegNum;
  int16_t holdsData;
  int16_t holdsMetadata;
};

struct Session {
  StripeGroup* sg;
  int ino;
  LLAllocMap* llMap;
  SGAllocMap* map = nullptr;
  // The file system's own block map, which the scratch map stands beside
  // while the command holds the file system's use; it is the file
  // system's map again at the close.
  SGAllocMap* fsMap = nullptr;
  std::vector<SavedDisk> saved;
  std::vector<AllocRegion*> queued;
  LogFile* lf;
  // The allocations made, and whether each was freed.
  std::vector<fsDiskAddr> allocs;
  std::vector<bool> freed;
  long long stepFail = 0;  // "nomem": the next operation's failing allocation

  Errno create() {
    Errno rc = E_OK;
    std::unique_ptr<LLOpenFile> f(new LLOpenFile(sg, sg->fsP->inodeFileP, &rc));
    if (f == nullptr) return E_NOMEM;
    if (rc != E_OK) return rc;
    StripeGroupDesc& d = sg->sgDesc;
    const int spb =
        d.subblocksPerAllocMapBlock > 0 ? d.subblocksPerAllocMapBlock : d.subblocksPerFullBlock;
    const int r = d.defaultMetadataReplicas;
    if ((rc = f->create(ino, SNAPID_ROOT, llMap, spb, r, r, INDIRECTION_DIRECT, -1)) != E_OK)
      return rc;
    if ((rc = SGAllocMap::allocFile(&d, f.get(), nullptr)) != E_OK) return rc;
    return f->sync();
  }

  void printGeometry(const char* op, Errno rc) {
    dprintf("%s: err %d segments %d disks %d regions %d per region %d priming %d\n", op, rc,
            map ? map->nSegments : 0, map ? map->nDisksV : 0, map ? map->nRegions : 0,
            sg->sgDesc.nSegmentsPerRegion, map ? map->primingStarted.load() : 0);
    if (map == nullptr) return;
    for (int i = 0; i < map->nDisksV; i++)
      dprintf("disk %d subblocks %lld\n", i, (long long)map->getDiskSubblocks(i));
  }

  Errno open() {
    if (map != nullptr) return E_BUSY;
    Errno rc = SGAllocMap::classInit();
    if (rc != E_OK) return rc;
    fsMap = sg->fsP->allocMapP;
    map = new SGAllocMap(sg, nullptr, sg->fsP->inodeFileP, &rc, ino);
    if (map == nullptr) return E_NOMEM;
    if (rc != E_OK) closeMap(false);
    return rc;
  }

  void closeMap(bool prepare) {
    if (map == nullptr) return;
    waitHelpers();
    for (AllocRegion* r : queued) discard(r);
    queued.clear();
    if (prepare) {
      const Errno rc = map->closePrepare(0x12);
      dprintf("close: err %d\n", rc);
    }
    if (sg->fsP->allocMapP == map) __atomic_store_n(&sg->fsP->allocMapP, fsMap, __ATOMIC_RELEASE);
    delete map;
    map = nullptr;
    fsMap = nullptr;
  }

  Errno setDisk(int i, int status, int seg) {
    StripeGroupDesc& d = sg->sgDesc;
    if (i < 0 || i >= d.nDiskDataItems || d.diskDataPP[i] == nullptr) return E_INVAL;
    SGDiskData* p = d.diskDataPP[i];
    saved.push_back({i, p->status, p->allocSegNum, p->holdsData, p->holdsMetadata});
    p->status = status;
    p->allocSegNum = seg;
    return E_OK;
  }

  Errno setUsage(int i, int data, int meta) {
    StripeGroupDesc& d = sg->sgDesc;
    if (i < 0 || i >= d.nDiskDataItems || d.diskDataPP[i] == nullptr) return E_INVAL;
    SGDiskData* p = d.diskDataPP[i];
    saved.push_back({i, p->status, p->allocSegNum, p->holdsData, p->holdsMetadata});
    p->holdsData = int16_t(data != 0);
    p->holdsMetadata = int16_t(meta != 0);
    return E_OK;
  }

  void restoreDisks() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      SGDiskData* p = sg->sgDesc.diskDataPP[it->index];
      p->status = it->status;
      p->allocSegNum = it->allocSegNum;
      p->holdsData = it->holdsData;
      p->holdsMetadata = it->holdsMetadata;
    }
    saved.clear();
  }

  // Four threads: one holds the flag shared; an exclusive request waits for
  // it; a shared request then waits behind the exclusive one, while a
  // shared request that does not yield gets in at once.
  void flagRace() {
    std::vector<const char*> order;
    std::mutex om;
    auto got = [&](const char* who) {
      std::lock_guard<std::mutex> g(om);
      order.push_back(who);
    };
    auto waiting = [&](int32_t SGAllocMap::*field, int n) {
      for (;;) {
        map->regions->lockMain();
        const bool ok = map->*field >= n;
        map->regions->unlockMain();
        if (ok) return;
        std::this_thread::yield();
      }
    };
    map->acquireAllocFlag(AllocFlagShared, 0);
    got("shared1");
    std::thread ex([&] {
      map->acquireAllocFlag(AllocFlagExclusive, 0);
      got("exclusive");
      map->releaseAllocFlag(0);
    });
    waiting(&SGAllocMap::exclusiveWait, 1);
    std::thread sh([&] {
      map->acquireAllocFlag(AllocFlagShared, 0);
      got("shared2");
      map->releaseAllocFlag(0);
    });
    waiting(&SGAllocMap::sharedWait, 1);
    std::thread ny([&] {
      map->acquireAllocFlag(AllocFlagSharedNoYield, 0);
      got("noyield");
      map->releaseAllocFlag(0);
    });
    ny.join();
    map->releaseAllocFlag(0);
    ex.join();
    sh.join();
    dprintf("flag: order");
    for (const char* w : order) dprintf(" %s", w);
    dprintf("\n");
  }

  Errno queue(long long regNo, long long n) {
    DeallocQueue* q = map->deallocQueue(uint32_t(regNo));
    if (q == nullptr || n < 1 || n > 100000) return E_INVAL;
    AllocRegion* r = nullptr;
    Errno rc = map->regions->initRegion(uint32_t(regNo), map->regions->mgrChangeCount, accMgmt,
                                        nullptr, nullptr, &r);
    if (rc != E_OK) return rc;
    {
      ThMutexHolder h(&map->regions->deallocMutex);
      for (long long i = 0; i < n && rc == E_OK; i++) {
        const deallocFuncshipElement e{0, 1, uint32_t(i)};
        rc = q->pushQueueElem(e, ++map->deallocState.highSeq, 0);
        if (rc == E_OK) map->deallocState.qSub++;
      }
      if ((r->flags2.load() & Rg2OnDealloc) == 0) {
        map->deallocList.enqueue(r);
        r->flags2.fetch_or(Rg2OnDealloc);
      }
    }
    map->regions->unlockRegion(r);
    queued.push_back(r);
    return rc;
  }

  void discard(AllocRegion* r) {
    int64_t e = 0, s = 0;
    ThMutexHolder h(&map->regions->deallocMutex);
    map->discardQueuedFrees(r, &e, &s);
  }

  Errno discardRegion(long long regNo) {
    for (size_t i = 0; i < queued.size(); i++)
      if (queued[i]->regNo() == uint32_t(regNo)) {
        discard(queued[i]);
        queued.erase(queued.begin() + long(i));
        return E_OK;
      }
    return E_NOENT;
  }

  Errno info(long long n, long long room) {
    if (n < 0 || n > 4096 || room < 0 || room > 4096) return E_INVAL;
    std::vector<freeInfoPerDisk> v(size_t(room > n ? room : n) + 1);
    for (size_t i = 0; i < v.size(); i++) v[i] = {int64_t(i) + 100, int64_t(i)};
    return map->setFreeInfoForAllDisks(unsigned(time(nullptr)) + 3600, int(n), v.data(), 5,
                                       int(room));
  }

  Errno get(long long first, long long n) {
    if (n < 1 || n > 4096) return E_INVAL;
    std::vector<freeInfoPerDisk> out(size_t(n), freeInfoPerDisk{-1, -1});
    int cnt = int(n), err = -1;
    long t = 0;
    const Errno rc = map->getFreeInfoForSomeDisks(int(first), &cnt, out.data(), &t, &err, 1, 1);
    dprintf("get: err %d n %d err %d first %lld %lld\n", rc, cnt, err, (long long)out[0].fullBlocks,
            (long long)out[0].subblocks);
    return rc;
  }

  Errno grow(long long segs) {
    if (segs < 0 || segs > 4096) return E_INVAL;
    LLOpenFile* f = map->allocMapFile;
    const int64_t per = f->dataBytesPerFileBlock > 0 ? f->dataBytesPerFileBlock : 1;
    const Errno rc = map->addSegmentToAllocMapFile(int(segs));
    dprintf("grow: err %d blocks %lld\n", rc, (long long)(f->fileSize() / per));
    return rc;
  }

  // A change of disk d's free space in the alloc slots' summary, which is
  // first made current with room on every disk and nothing free.
  void space(long long d, long long du, long long df) {
    map->regions->lockMain();
    AllocRegionFreeSpace& t = map->totalFreeSpace();
    if (map->allocListVersion() != map->sgVersion() && t.init(map->nDisksV) == E_OK) {
      t.max = t.data = t.meta = 1 << 30;
      map->allocListVersion() = map->sgVersion();
      for (int i = 0; i < map->nDisksV; i++) (void)map->setAllocDisksBitmap(i, 0, 0);
    }
    map->updateAllocFreeSpace(int32_t(d), false, int32_t(du), int32_t(df));
    Bitmap* b = map->getAllocDisksBitmapP();
    const bool on = b != nullptr && d >= 0 && d < b->size && b->testBit(int(d));
    dprintf("space: disk %lld allocatable %d data %d meta %d current %d\n", d, on ? 1 : 0,
            map->nData, map->nMeta, map->allocListVersion() == map->sgVersion() ? 1 : 0);
    map->regions->unlockMain();
  }

  // Every segment of every region read back from the file, checked and
  // counted: "check: segments S bad B free F unfrag U".
  void check() {
    const int perRegion = sg->sgDesc.nSegmentsPerRegion;
    int segs = 0, bad = 0;
    long long free = 0, unfrag = 0;
    map->acquireAllocFlag(AllocFlagShared, 0);
    for (int32_t n = 0; n < map->nRegions; n++) {
      AllocRegion* r = nullptr;
      if (map->regions->initRegion(uint32_t(n), map->regions->mgrChangeCount, accMgmt, nullptr,
                                   nullptr, &r) != E_OK) {
        bad += perRegion;
        continue;
      }
      for (int seg = 0; seg < perRegion; seg++) {
        AllocSegment* s = nullptr;
        segs++;
        if (map->regions->getAllocSegmentP(r, seg, AllocSegCreate, &s) != E_OK ||
            s->access(AllocSegment::LockData, 1, 0, nullptr) != E_OK) {
          bad++;
          continue;
        }
        s->release();
        int32_t t = 0, u = 0;
        s->getTotalFreeSpace(&t, &u);
        free += t;
        unfrag += u;
      }
      map->regions->unlockRegion(r);
    }
    map->releaseAllocFlag(0);
    dprintf("check: segments %d bad %d free %lld unfrag %lld\n", segs, bad, free, unfrag);
  }

  // Every region's segments rewritten, the region held by this node.
  Errno rewrite() {
    Errno first = E_OK;
    map->acquireAllocFlag(AllocFlagShared, 0);
    for (int32_t n = 0; n < map->nRegions; n++) {
      AllocRegion* r = nullptr;
      Errno rc = map->regions->initRegion(uint32_t(n), map->regions->mgrChangeCount, accMgmt,
                                          nullptr, nullptr, &r);
      if (rc == E_OK) {
        rc = map->rewriteRegion(r);
        map->regions->unlockRegion(r);
      }
      if (rc != E_OK && first == E_OK) first = rc;
    }
    map->releaseAllocFlag(0);
    return first;
  }

  // The file system's test log, installed once for the command, under the
  // map's changes from here on.
  Errno openLog() {
    if (lf == nullptr) {
      const RepDiskAddr at = inodeTestLogAddr(sg);
      if (at.nReplicas == 0) return E_NODEV;
      if (Errno rc = recoverLog(sg, inodeTestLogGroup(sg), at)) return rc;
      if (Errno rc = installTestLog(sg, inodeTestLogGroup(sg), at, 3, 4096, &lf)) {
        if (lf != nullptr) removeTestLog(sg, lf);
        lf = nullptr;
        return rc;
      }
    }
    map->lfP = lf;
    return E_OK;
  }

  void figures(AllocRegion* r) {
    dprintf("ship: figures data %lld meta %lld\n", (long long)r->info.freeData,
            (long long)r->info.freeMeta);
  }

  // n subblocks on disk d in the locked region r, the region unlocked
  // around the segment's change as every allocation has it; -1 for none.
  int allocIn(AllocRegion* r, int d, int n, Errno* rc) {
    AllocSegment* s = nullptr;
    int first = -1;
    *rc = map->regions->getAllocSegmentP(r, map->regionCalls.segmentOfDisk(d), AllocSegCreate, &s);
    if (*rc != E_OK) return -1;
    int64_t lsn = 0;
    map->regions->holdAndUnlock(r);
    *rc = s->alloc(d, n, &first, &lsn, nullptr);
    const Errno lrc = map->regions->relockAndRelease(r);
    if (*rc == E_OK) *rc = lrc;
    return first;
  }

  int64_t deallocErrors() {
    ThMutexHolder h(&sg->fileAllocPoolMutex);
    return sg->deallocCountsM().errors;
  }

  Errno ship(long long regNo, long long disk) {
    if (regNo < 0 || regNo >= map->nRegions || disk < 0 || disk >= map->nDisksV)
      return E_INVAL;
    const int d = int(disk);
    map->acquireAllocFlag(AllocFlagShared, 0);
    AllocRegionInfo own{uint32_t(regNo), map->localNode(), 0, 0, {}, 0, 0, 0};
    AllocRegion* r = nullptr;
    Errno rc = map->regions->initRegion(uint32_t(regNo), map->regions->mgrChangeCount, accMgmt,
                                        nullptr, &own, &r);
    if (rc == E_OK) rc = map->regions->makeDataValid(r, nullptr);
    int block = -1, frag = -1;
    if (rc == E_OK) {
      figures(r);
      block = allocIn(r, d, map->subblocksPerBlock, &rc);
      if (rc == E_OK) frag = allocIn(r, d, 3, &rc);
      if (rc == E_OK && (block < 0 || frag < 0)) rc = E_NOSPC;
    }
    if (rc == E_OK) {
      figures(r);
      const uint32_t spb = uint32_t(map->subblocksPerBlock), dd = uint32_t(d);
      deallocFuncshipElement batch[] = {{dd, spb, uint32_t(block)},
                                        {dd, 3, uint32_t(frag)},
                                        {dd, 1, 4000000000u},
                                        {uint32_t(map->nDisksV) + 70, 1, 0},
                                        {dd, spb, uint32_t(block)}};
      const int n = int(sizeof batch / sizeof batch[0]);
      const int64_t errs0 = deallocErrors();
      rc = map->deallocInRegion(r, n, batch);
      int applied = 0;
      for (int i = 0; i < n; i++) {
        dprintf("ship: elem %d disk %d\n", i, int32_t(batch[i].diskIndex));
        if (int32_t(batch[i].diskIndex) != -1) applied++;
      }
      if (rc != E_NOENT) figures(r);
      dprintf("ship: applied %d dealloc errors %lld\n", applied,
              (long long)(deallocErrors() - errs0));
    }
    if (r != nullptr && rc != E_NOENT) map->regions->unlockRegion(r);
    map->releaseAllocFlag(0);
    return rc;
  }

  AllocMapLocal* localPart() { return dynamic_cast<AllocMapLocal*>(map->local); }

  Errno grant(long long regNo) { return grantRegionHere(map, regNo); }

  // One allocation; replica: beside allocation prev (-1 none), else on
  // disk d alone.
  Errno allocOne(bool replica, long long d, long long n, long long isData, long long prev,
                 const char* op, bool print) {
    fsDiskAddr a;
    if (replica && prev >= 0 && prev < (long long)allocs.size()) a = allocs[size_t(prev)];
    else if (replica && prev != -1) return E_INVAL;
    if (n < 1 || n > map->subblocksPerBlock) return E_INVAL;
    DiskAddr96 out{};
    long long lsn = 0;
    const Errno rc = replica ? map->allocReplica(a, int(d), int(n), unsigned(isData != 0), &out, &lsn)
                             : map->allocRestricted(int(d), int(n), 0, &out, &lsn);
    if (rc == E_OK) {
      if (a.nReplicas >= MAX_REPLICAS) a = fsDiskAddr();
      a.addrs[a.nReplicas++] = out;
      a.nSubblocks = uint8_t(n);
      // A replica beside allocation P is recorded with P's replicas.
      allocs.push_back(a);
      freed.push_back(false);
    }
    if (print) {
      const int disk = rc == E_OK ? int(out.getDiskNum()) - 1 : -1;
      const SGDiskData* dd = disk >= 0 && disk < sg->sgDesc.nDiskDataItems ? sg->sgDesc.diskDataPP[disk] : nullptr;
      dprintf("%s: err %d #%d disk %d fg %d sector %lld lsn %lld\n", op, rc,
              rc == E_OK ? int(allocs.size()) - 1 : -1, disk, dd != nullptr ? int(dd->fgIndex) : -1,
              rc == E_OK ? (long long)out.getSector() : -1LL, lsn);
    }
    return rc;
  }

  void fill(long long d, long long n, long long isData) {
    Errno rc = E_OK;
    int count = 0;
    while (rc == E_OK && count < 1000000) {
      rc = allocOne(true, d, n, isData, -1, "fill", false);
      if (rc == E_OK) count++;
    }
    dprintf("fill: n %d err %d\n", count, rc);
  }

  void parallel(long long k, long long n, long long s, long long isData) {
    if (k < 1 || k > 64 || n < 0 || n > 1000000 || s < 1 || s > map->subblocksPerBlock) {
      dprintf("parallel: err %d done 0\n", E_INVAL);
      return;
    }
    std::atomic<long long> next{0};
    std::atomic<int> first{E_OK};
    std::vector<std::vector<fsDiskAddr>> got(static_cast<size_t>(k));
    auto body = [&](size_t t) {
      while (next.fetch_add(1) < n) {
        DiskAddr96 out{};
        long long lsn = 0;
        const Errno rc = map->allocReplica(fsDiskAddr{}, -1, int(s), unsigned(isData != 0), &out, &lsn);
        if (rc != E_OK) {
          int none = E_OK;
          first.compare_exchange_strong(none, rc);
          return;
        }
        fsDiskAddr a;
        a.addrs[a.nReplicas++] = out;
        a.nSubblocks = uint8_t(s);
        got[t].push_back(a);
      }
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < size_t(k); t++) threads.emplace_back(body, t);
    body(0);
    for (std::thread& th : threads) th.join();
    long long done = 0;
    // (disk, first sector, end sector) of each; overlapping ones were given twice.
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> spans;
    const uint64_t per = uint64_t(s) * uint64_t(sg->sgDesc.subblockSize / sg->sgDesc.sectorSize);
    for (const auto& v : got)
      for (const fsDiskAddr& a : v) {
        allocs.push_back(a);
        freed.push_back(false);
        done++;
        const uint64_t at = a.addrs[0].getSector();
        spans.emplace_back(a.addrs[0].getDiskNum(), at, at + per);
      }
    std::sort(spans.begin(), spans.end());
    int overlaps = 0;
    for (size_t i = 1; i < spans.size(); i++)
      if (std::get<0>(spans[i]) == std::get<0>(spans[i - 1]) &&
          std::get<1>(spans[i]) < std::get<2>(spans[i - 1]))
        overlaps++;
    dprintf("parallel: err %d done %lld overlaps %d\n", first.load(), done, overlaps);
  }

  Errno freeOne(long long i, long long lsn, long long flags) {
    if (i == -1) i = (long long)allocs.size() - 1;
    if (i < 0 || i >= (long long)allocs.size() || freed[size_t(i)]) return E_INVAL;
    const Errno rc = map->dealloc(allocs[size_t(i)], lsn, int(flags));
    if (rc == E_OK) freed[size_t(i)] = true;
    return rc;
  }

  // Allocation i freed k times more, queued with lsn: a long queue.
  Errno repeat(long long i, long long k, long long lsn) {
    if (i < 0 || i >= (long long)allocs.size() || k < 1 || k > 100000 || lsn == 0) return E_INVAL;
    Errno first = E_OK;
    for (long long j = 0; j < k; j++) {
      const Errno rc = map->dealloc(allocs[size_t(i)], lsn, 0);
      if (rc != E_OK && first == E_OK) first = rc;
    }
    return first;
  }

  // The dumps while another thread holds the alloc and dealloc mutexes.
  void heldDumps() {
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, done = false;
    std::thread holder([&] {
      map->regions->lockMain();
      map->regions->deallocMutex.acquire();
      {
        std::lock_guard<std::mutex> g(m);
        holding = true;
      }
      cv.notify_all();
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return done; });
      map->regions->deallocMutex.release();
      map->regions->unlockMain();
    });
    {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return holding; });
    }
    map->dump(0);
    if (map->local != nullptr) map->local->dumpDealloc(1);
    {
      std::lock_guard<std::mutex> g(m);
      done = true;
    }
    cv.notify_all();
    holder.join();
  }

  Errno freeAll(long long lsn) {
    Errno first = E_OK;
    for (size_t i = 0; i < allocs.size(); i++) {
      if (freed[i]) continue;
      const Errno rc = freeOne((long long)i, lsn, 0);
      if (rc != E_OK && first == E_OK) first = rc;
    }
    return first;
  }

  Errno freeAt(long long d, long long sector, long long n) {
    fsDiskAddr a;
    a.nReplicas = 1;
    a.addrs[0] = DiskAddr96::make(uint32_t(d + 1), uint64_t(sector));
    a.nSubblocks = uint8_t(n);
    return map->dealloc(a, 0, 0);
  }

  void queues() {
    AllocMapLocal* l = localPart();
    if (l == nullptr) return;
    int32_t regionsQ = 0;
    DeallocQueueState s;
    {
      ThMutexHolder h(&map->regions->deallocMutex);
      s = map->deallocState;
      regionsQ = map->deallocList.nRegions;
    }
    dprintf("queues: qSub %d highSeq %lld flushSeq %lld regions %d immed %d queued %d helpers %d "
            "conscripted %d syncs %d skipped %d period %u\n",
            s.qSub, (long long)s.highSeq, (long long)s.flushSeq, regionsQ, l->path.stats.immed,
            l->path.stats.queued, l->path.stats.helpersStarted, l->path.stats.conscripted,
            l->periods.syncs, l->periods.syncsSkipped, l->periods.syncPeriod);
  }

  // Until the helper threads the frees started are done with the queues.
  void waitHelpers() {
    for (;;) {
      int32_t running = 0;
      {
        ThMutexHolder h(&map->regions->deallocMutex);
        running = map->deallocState.helpersRunning;
      }
      if (running == 0) return;
      std::this_thread::yield();
    }
  }

  void bitmap() {
    map->regions->lockMain();
    dprintf("bitmap data %d meta %d bits", map->nData, map->nMeta);
    Bitmap* b = map->getAllocDisksBitmapP();
    for (int i = 0; b != nullptr && i < map->nDisksV && i < b->size; i++)
      dprintf(" %d", b->testBit(i) ? 1 : 0);
    dprintf("\n");
    map->regions->unlockMain();
  }

  // Region R's figures as the map holds them, and the map's totals:
  // "figures R: data D meta M totals data TD meta TM".
  Errno figures(long long regNo) {
    if (regNo < 0 || regNo >= map->nRegions) return E_INVAL;
    AllocRegion* r = nullptr;
    if (Errno rc = map->regions->initRegion(uint32_t(regNo), map->regions->mgrChangeCount, accMgmt,
                                            nullptr, nullptr, &r))
      return rc;
    const long long data = r->info.freeData, meta = r->info.freeMeta;
    map->regions->unlockRegion(r);
    map->regions->lockMain();
    const AllocRegionFreeSpace& t = map->totalFreeSpace();
    const long long td = t.data, tm = t.meta;
    map->regions->unlockMain();
    dprintf("figures %lld: data %lld meta %lld totals data %lld meta %lld\n", regNo, data, meta, td,
            tm);
    return E_OK;
  }

  // "nomem N": the next operation runs with its N-th allocation failing;
  // after it "nomem N: failed F" (F 0 when it made fewer).
  bool run(const char* op, const long long* a) {
    if (strcmp(op, "nomem") == 0) {
      stepFail = a[0];
      return true;
    }
    const long long n = stepFail;
    stepFail = 0;
    if (n <= 0) return runOp(op, a);
    if (!allocStepBegin(long(n))) {
      dprintf("nomem %lld: err %d\n", n, E_BUSY);
      return false;
    }
    const bool ok = runOp(op, a);
    dprintf("nomem %lld: failed %d\n", n, allocStepEnd() ? 1 : 0);
    return ok;
  }

  bool runOp(const char* op, const long long* a) {
    Errno rc = E_OK;
    const bool needMap = strcmp(op, "create") != 0 && strcmp(op, "open") != 0 &&
                         strcmp(op, "disk") != 0 && strcmp(op, "usage") != 0;
    if (needMap && map == nullptr) {
      dprintf("%s: err %d\n", op, E_INVAL);
      return false;
    }
    if (strcmp(op, "create") == 0) {
      rc = create();
    } else if (strcmp(op, "open") == 0) {
      rc = open();
      printGeometry(op, rc);
      return rc == E_OK;
    } else if (strcmp(op, "disk") == 0) {
      rc = setDisk(int(a[0]), int(a[1]), int(a[2]));
    } else if (strcmp(op, "usage") == 0) {
      rc = setUsage(int(a[0]), int(a[1]), int(a[2]));
    } else if (strcmp(op, "reinit") == 0) {
      rc = map->reInitialize();
      printGeometry(op, rc);
      return rc == E_OK;
    } else if (strcmp(op, "flag") == 0) {
      flagRace();
      return true;
    } else if (strcmp(op, "queue") == 0) {
      rc = queue(a[0], a[1]);
    } else if (strcmp(op, "discard") == 0) {
      rc = discardRegion(a[0]);
    } else if (strcmp(op, "clean") == 0) {
      dprintf("clean %d\n", map->isClean());
      return true;
    } else if (strcmp(op, "relinquish") == 0) {
      rc = map->relinquishAll();
    } else if (strcmp(op, "info") == 0) {
      rc = info(a[0], a[1]);
    } else if (strcmp(op, "get") == 0) {
      get(a[0], a[1]);
      return true;
    } else if (strcmp(op, "grow") == 0) {
      grow(a[0]);
      return true;
    } else if (strcmp(op, "format") == 0) {
      rc = map->format(llMap, -1);
    } else if (strcmp(op, "rewrite") == 0) {
      rc = rewrite();
    } else if (strcmp(op, "check") == 0) {
      check();
      return true;
    } else if (strcmp(op, "space") == 0) {
      space(a[0], a[1], a[2]);
      return true;
    } else if (strcmp(op, "log") == 0) {
      rc = openLog();
    } else if (strcmp(op, "ship") == 0) {
      rc = ship(a[0], a[1]);
    } else if (strcmp(op, "bitmap") == 0) {
      bitmap();
      return true;
    } else if (strcmp(op, "figures") == 0) {
      if ((rc = figures(a[0])) == E_OK) return true;
    } else if (strcmp(op, "grant") == 0) {
      rc = grant(a[0]);
    } else if (strcmp(op, "alloc") == 0) {
      allocOne(true, a[0], a[1], a[2], a[3], op, true);
      return true;
    } else if (strcmp(op, "only") == 0) {
      allocOne(false, a[0], a[1], 1, -1, op, true);
      return true;
    } else if (strcmp(op, "fill") == 0) {
      fill(a[0], a[1], a[2]);
      return true;
    } else if (strcmp(op, "parallel") == 0) {
      parallel(a[0], a[1], a[2], a[3]);
      return true;
    } else if (strcmp(op, "free") == 0) {
      rc = freeOne(a[0], a[1], a[2]);
    } else if (strcmp(op, "repeat") == 0) {
      rc = repeat(a[0], a[1], a[2]);
    } else if (strcmp(op, "held") == 0) {
      heldDumps();
      return true;
    } else if (strcmp(op, "freeall") == 0) {
      rc = freeAll(a[0]);
    } else if (strcmp(op, "freeat") == 0) {
      rc = freeAt(a[0], a[1], a[2]);
    } else if (strcmp(op, "flush") == 0) {
      rc = map->local != nullptr ? map->local->flushDeallocQueue(int(a[0])) : E_INVAL;
    } else if (strcmp(op, "flushall") == 0) {
      rc = sg->flushDeallocQueues();
    } else if (strcmp(op, "sync") == 0) {
      rc = map->sync(int(a[0]));
    } else if (strcmp(op, "clock") == 0) {
      if (AllocMapLocal* l = localPart()) l->advanceClock(long(a[0]));
      return true;
    } else if (strcmp(op, "queues") == 0) {
      waitHelpers();
      queues();
      return true;
    } else if (strcmp(op, "dealloc") == 0) {
      if (map->local != nullptr) map->local->dumpDealloc(int(a[0]));
      return true;
    } else if (strcmp(op, "dump") == 0) {
      map->dump(int(a[0]));
      return true;
    } else if (strcmp(op, "close") == 0) {
      closeMap(true);
      return true;
    } else {
      dprintf("allocmap: unknown op %s\n", op);
      return false;
    }
    dprintf("%s: err %d\n", op, rc);
    return true;
  }

  void end() {
    closeMap(false);
    if (lf != nullptr) removeTestLog(sg, lf);
    lf = nullptr;
    restoreDisks();
  }
};

const ScratchOpArity Arity[] = {
    {"disk", 3},  {"usage", 3}, {"space", 3},  {"queue", 2},   {"discard", 1}, {"info", 2},
    {"get", 2},   {"grow", 1},  {"dump", 1},   {"ship", 2},    {"grant", 1},   {"alloc", 4},
    {"only", 2},  {"fill", 3},  {"free", 3},   {"freeall", 1}, {"freeat", 3},  {"flush", 1},
    {"sync", 1},  {"clock", 1}, {"dealloc", 1}, {"repeat", 3},
    {"parallel", 4}, {"nomem", 1}, {"figures", 1}};

}  // namespace

bool runAllocMapTest(const char* rest) {
  return runScratchMapCommand("allocmap", rest, [](StripeGroup* sg, int ino, LLAllocMap* ll,
                                                   const char* ops) {
    Session s{sg, ino, ll, nullptr, nullptr, {}, {}, nullptr, {}, {}};
    const bool ok = runScratchOps("allocmap", ops, Arity, sizeof Arity / sizeof Arity[0],
                                  [&](const char* op, const long long* a) { return s.run(op, a); });
    s.end();
    return ok;
  });
}
