// "allocseg sgname inode op...": the segments of a block allocation map of
// an open file system over a scratch map file (the given reserved inode), in
// the file system's own map geometry, driven operation by operation. Changes
// go to the file system's log group 0, opened here for the command; "crash"
// drops the segments unwritten and "replay" replays the log as a failed
// node's.
//
//   create         the map file: its inode and the blocks of its records
//   format         every segment formatted from the scratch allocator (no log)
//   log            the log opened for appending, the segments made over it
//   seg R S        the segment the next operations use
//   alloc D N      N subblocks on disk index D: "alloc R S D first F lsn L"
//   free D F N     a range joins the batch; "frees" applies the batch:
//                  "frees n N applied A", "freed D F N" or "skipped F N",
//                  and the file system's deallocate error counts
//   space          "space R S total T unfrag U reads N" (N: segment reads)
//   beyond         the totals of the segment number past the map's rows
//   steal F        the buffer cache takes the segment's buffer (steal flags F)
//   stamp          the disk-change counter moves
//   budget B       the read budget of the following allocations
//   online L H     an online check covers regions L to H ("online notified
//                  N": subblocks it heard of); -1 -1 ends it
//   used D         disk D of the segment wholly in use, unlogged
//   datalen N      the cached header's length word set to N
//   header         "header R S dataLen L time T total T unfrag U version V"
//   write          the segment written as cached: "write panicked P"
//   show L         the segment's dump at level L, as it is cached
//   reserved D     the reserved sectors of disk D marked in use again
//   flush          every segment written and given back
//   force          the log forced up to its last record
//   crash          segments dropped unwritten, the log left to replay
//   replay         the log replayed; the segments made again without a log
//   check          every segment written, read and judged: "check segments S bad B
//                  version V free F" (versions and free subblocks summed)
//   dump L         the current segment's dump at level L
//   cuts           allocations and batched frees in several segments, each
//                  forced, the segments written back, cut after each disk
//                  write (and torn in the middle of it) and replayed as a
//                  failed node's log: every segment sound, its totals as its
//                  sections count them, its version never behind a forced
//                  record and its bits those of its version. "cuts:
//                  address width A", "cuts: writes W cuts C torn T faults
//                  F", then a line per fault

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "fs/AllocSegment.h"
#include "fs/SysFileFormat.h"
#include "fs/llalloc.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "log/TestLog.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/SGDescriptor.h"
#include "testcmd/CrashCuts.h"
#include "testcmd/InodeWriteTest.h"
#include "testcmd/LLFileTest.h"
#include "testcmd/ScratchMapOps.h"

namespace {

constexpr int LogBuffers = 3;
constexpr int LogBufferBytes = 4096;

// The map of the command's segments: the file system's geometry, the
// scratch map file, the log while one is open.
class ScratchMap : public AllocSegmentMap {
 public:
  explicit ScratchMap(StripeGroup* sg) {
    sgP = sg;
    sgDescP = &sg->sgDesc;
    nRegions = sg->sgDesc.nAllocRegions;
  }
  uint32_t diskChangeCounter() override { return diskChanges; }
  bool checkCovers(uint32_t regNo, AllocCheckRtn* rtn, uint32_t* node) override {
    if (checkLow < 0 || regNo < uint32_t(checkLow) || regNo > uint32_t(checkHigh)) return false;
    *rtn = notify;
    *node = 0;
    return true;
  }
  // The online check's routine: counts what it hears.
  static Errno notify(uint32_t, StripeGroup*, int, int, int, int n) {
    notified += n;
    return E_OK;
  }

  uint32_t diskChanges = 0;
  int32_t checkLow = -1, checkHigh = -1;
  static int64_t notified;
};
int64_t ScratchMap::notified = 0;

// One change of the cut run: its segment, the version it gave the segment,
// and the runs it changed.
struct RunChange {
  int seg;
  uint64_t version;
  int mark;  // writes recorded once it was forced
  struct Piece {
    int disk, first, n;
    bool alloc;
  };
  std::vector<Piece> pieces;
};

struct Session {
  StripeGroup* sg;
  int ino;
  LLAllocMap* ll;
  ScratchMap map;
  std::unique_ptr<LLOpenFile> file;
  std::vector<std::unique_ptr<AllocSegment>> segs;
  LogFile* lf = nullptr;
  int curR = 0, curS = 0;
  int budget = 1;
  bool haveBudget = false;
  std::vector<deallocFuncshipElement> batch;

  Session(StripeGroup* s, int i, LLAllocMap* l) : sg(s), ino(i), ll(l), map(s) {}

  const StripeGroupDesc& desc() const { return sg->sgDesc; }
  int nSegs() const { return desc().nAllocRegions * desc().nSegmentsPerRegion; }
  int index(int r, int s) const { return s * desc().nAllocRegions + r; }


  Errno openFile() {
    if (file != nullptr) return E_OK;
    Errno rc = E_OK;
    file.reset(new LLOpenFile(sg, sg->fsP->inodeFileP, &rc));
    if (file == nullptr) return E_NOMEM;
    if (rc == E_OK) rc = file->open(ino, 0, desc().bytesPerAllocSegment, nullptr);
    if (rc != E_OK) file.reset();
    map.allocFileP = file.get();
    return rc;
  }

  // The segments of every region over the map file, with the log or none.
  Errno makeSegments(LogFile* log) {
    dropSegments();
    if (Errno rc = openFile()) return rc;
    map.lfP = log;
    map.allocFileP = file.get();
    for (int s = 0; s < desc().nSegmentsPerRegion; s++)
      for (int r = 0; r < desc().nAllocRegions; r++) {
        segs.emplace_back(new AllocSegment);
        segs.back()->init(&map, nullptr, r, s);
      }
    return E_OK;
  }
  void dropSegments() {
    segs.clear();
    map.lfP = nullptr;
  }
  AllocSegment* cur() {
    const int i = index(curR, curS);
    return i >= 0 && i < int(segs.size()) ? segs[size_t(i)].get() : nullptr;
  }

  Errno create() {
    dropSegments();
    file.reset();
    Errno rc = E_OK;
    std::unique_ptr<LLOpenFile> f(new LLOpenFile(sg, sg->fsP->inodeFileP, &rc));
    if (f == nullptr) return E_NOMEM;
    if (rc != E_OK) return rc;
    const StripeGroupDesc& d = desc();
    const int spb = d.subblocksPerFullBlock;
    const int rep = d.defaultMetadataReplicas;
    if ((rc = f->create(ino, SNAPID_ROOT, ll, spb, rep, rep, INDIRECTION_DIRECT, -1)) != E_OK) return rc;
    if (d.bytesPerAllocSegment > LLOpenFile::effBlockSize(d.subblockSize, spb)) return E_METADATA;
    const int64_t need = llNBlocks(d.sectorSize, d.subblockSize, spb, d.bytesPerAllocSegment, nSegs());
    for (int64_t b = 0; b < need; b++)
      if ((rc = f->append(nullptr, nullptr)) != E_OK) return rc;
    return f->sync();
  }

  Errno format() {
    if (Errno rc = makeSegments(nullptr)) return rc;
    for (auto& s : segs)
      if (Errno rc = s->format(ll)) return rc;
    dropSegments();
    return E_OK;
  }

  Errno openLog() {
    if (lf == nullptr) {
      dropSegments();
      if (Errno rc = recoverLog()) return rc;
      const RepDiskAddr at = inodeTestLogAddr(sg);
      if (at.nReplicas == 0) return E_NODEV;
      if (Errno rc = installTestLog(sg, inodeTestLogGroup(sg), at, LogBuffers, LogBufferBytes, &lf)) {
        if (lf != nullptr) removeTestLog(sg, lf);
        lf = nullptr;
        return rc;
      }
    }
    return makeSegments(lf);
  }
  void closeLog() {
    if (lf == nullptr) return;
    removeTestLog(sg, lf);
    lf = nullptr;
  }

  Errno force() {
    if (lf == nullptr) return E_NO_LOG;
    const int64_t last = lf->getLastLsn();
    ThMutexHolder h(&lf->mutex);
    return lf->forceHaveLock(last);
  }

  Errno flush() {
    for (auto& s : segs) {
      if (Errno rc = s->access(AllocSegment::LockData, 0, 0, nullptr)) return rc;
      const Errno rc = s->flushAndDiscardData();
      s->release();
      if (rc != E_OK) return rc;
    }
    return E_OK;
  }

  Errno crash() {
    for (auto& s : segs) {
      s->allocUpdate.cleanup(1);
      delete s->dataP;
      s->dataP = nullptr;
      s->dataValid = 0;
    }
    dropSegments();
    closeLog();
    return E_OK;
  }

  // Log group 0 replayed as a failed node's.
  Errno recoverLog() { return ::recoverLog(sg, inodeTestLogGroup(sg), inodeTestLogAddr(sg)); }

  Errno replay() {
    dropSegments();
    Errno rc = recoverLog();
    if (rc == E_OK) rc = makeSegments(nullptr);
    return rc;
  }

  // What is wrong with a segment read from disk, or "".
  std::string judge(AllocSegment* s, uint64_t* version, int64_t* freeSubblocks) {
    if (Errno rc = s->access(AllocSegment::LockData, 1, 1, nullptr))
      return "unreadable: err " + std::to_string(rc);
    std::string bad;
    const StripeGroupDesc& d = desc();
    auto* area = reinterpret_cast<SuballocData*>(s->segData());
    int64_t total = 0, unfrag = 0;
    for (int i = 0; i < d.nDiskDataItems && i < SGDescMaxDisks && bad.empty(); i++) {
      if (!s->hasAllocInfoForDisk(i)) continue;
      const SGDiskData* x = d.diskDataPP[i];
      if (x->suballoc.checkStructure(area) != E_OK) bad = "disk " + std::to_string(i) + " index";
      int u = 0, f = 0;
      x->suballoc.getTotalFreeSpace(area, &u, &f);
      if ((x->status == DiskInUse || x->status == DiskReplacement) && x->holdsData) {
        total += u + f;
        unfrag += u;
      }
    }
    const AllocSegHeader* h = s->hdr();
    if (bad.empty() && (int64_t(h->totalSpace.get()) != total || int64_t(h->totalUnfragSpace.get()) != unfrag))
      bad = "totals " + std::to_string(h->totalSpace.get()) + "/" + std::to_string(h->totalUnfragSpace.get()) +
            " counted " + std::to_string(total) + "/" + std::to_string(unfrag);
    *version = s->objectVersion();
    *freeSubblocks = total;
    s->release();
    return bad;
  }

  // Every segment written and read again from disk.
  void check() {
    if (Errno rc = flush()) dprintf("check: flush err %d\n", rc);
    int bad = 0;
    uint64_t versions = 0;
    int64_t free = 0;
    for (auto& s : segs) {
      uint64_t v = 0;
      int64_t f = 0;
      const std::string why = judge(s.get(), &v, &f);
      if (!why.empty()) {
        bad++;
        dprintf("segment %d %d: %s\n", s->regNo, s->segNo, why.c_str());
      }
      versions += v;
      free += f;
    }
    dprintf("check segments %d bad %d version %llu free %lld\n", int(segs.size()), bad,
            static_cast<unsigned long long>(versions), static_cast<long long>(free));
  }

  // ---- The cut harness.
  std::vector<RunChange> changes{};
  CrashCuts* cutsP = nullptr;

  Errno runAlloc(int segIndex, int d, int n, int* first) {
    AllocSegment* s = segs[size_t(segIndex)].get();
    int64_t lsn = 0;
    if (Errno rc = s->alloc(d, n, first, &lsn, nullptr)) return rc;
    if (*first < 0) return E_NOSPC;
    RunChange c{segIndex, s->objectVersion(), 0, {{d, *first, n, true}}};
    if (Errno rc = force()) return rc;
    c.mark = cutsP->mark();
    changes.push_back(c);
    return E_OK;
  }

  Errno runFrees(int segIndex, std::vector<deallocFuncshipElement> elems) {
    AllocSegment* s = segs[size_t(segIndex)].get();
    if (Errno rc = s->deallocMultiple(elems.data(), int(elems.size()), nullptr)) return rc;
    RunChange c{segIndex, s->objectVersion(), 0, {}};
    for (const auto& e : elems)
      if (int32_t(e.diskIndex) >= 0)
        c.pieces.push_back({int(e.diskIndex), int(e.firstSubblock), int(e.nSubblocks), false});
    if (Errno rc = force()) return rc;
    c.mark = cutsP->mark();
    changes.push_back(c);
    return E_OK;
  }

  // A disk with bits in segment s, or -1.
  int diskOf(int segIndex, int nth) const {
    const AllocSegment* s = segs[size_t(segIndex)].get();
    for (int i = 0; i < desc().nDiskDataItems; i++)
      if (s->hasAllocInfoForDisk(i) && nth-- == 0) return i;
    return -1;
  }

  // The run: in three segments allocations of a block and of fragments on
  // two disks, a batch of frees with one already free among them, and
  // allocations after it, each forced; then the segments written.
  Errno runChanges() {
    const int n = int(segs.size());
    const int picks[] = {0, 1, n / 2};
    const int spb = desc().subblocksPerFullBlock;
    for (int p : picks) {
      const int d0 = diskOf(p, 0);
      const int d1 = diskOf(p, 1) >= 0 ? diskOf(p, 1) : d0;
      if (d0 < 0) continue;
      int a = -1, b = -1, c = -1, e = -1;
      if (Errno rc = runAlloc(p, d0, spb, &a)) return rc;
      if (Errno rc = runAlloc(p, d1, 3, &b)) return rc;
      if (Errno rc = runAlloc(p, d0, 5, &c)) return rc;
      // The second element is free already: refused, logged as skipped.
      std::vector<deallocFuncshipElement> frees = {
          {uint32_t(d0), uint32_t(spb), uint32_t(a)},
          {uint32_t(d0), 2, uint32_t(a)},
          {uint32_t(d1), 3, uint32_t(b)}};
      if (Errno rc = runFrees(p, frees)) return rc;
      if (Errno rc = runAlloc(p, d1, 1, &e)) return rc;
    }
    if (Errno rc = flush()) return rc;
    return force();
  }

  // The bits of the run's pieces in segment segIndex as version v has them.
  bool expectedFree(int segIndex, uint64_t v, int d, int s) const {
    bool free = true;
    for (const RunChange& c : changes) {
      if (c.seg != segIndex || c.version > v) continue;
      for (const auto& p : c.pieces)
        if (p.disk == d && s >= p.first && s < p.first + p.n) free = !p.alloc;
    }
    return free;
  }

  void cut(CrashCuts& cc, int k, bool torn) {
    if (!cc.restore(k, torn)) {
      cc.fault(k, torn, "restore");
      return;
    }
    if (Errno rc = recoverLog()) {
      cc.fault(k, torn, "replay: err " + std::to_string(rc));
      return;
    }
    if (Errno rc = makeSegments(nullptr)) {
      cc.fault(k, torn, "segments: err " + std::to_string(rc));
      return;
    }
    for (size_t i = 0; i < segs.size(); i++) {
      AllocSegment* s = segs[i].get();
      uint64_t v = 0;
      int64_t f = 0;
      const std::string why = judge(s, &v, &f);
      const std::string at = "segment " + std::to_string(s->regNo) + " " + std::to_string(s->segNo) + ": ";
      if (!why.empty()) {
        cc.fault(k, torn, at + why);
        continue;
      }
      uint64_t forced = 0;
      for (const RunChange& c : changes)
        if (c.seg == int(i) && k >= c.mark && c.version > forced) forced = c.version;
      if (v < forced) {
        cc.fault(k, torn, at + "version " + std::to_string(v) + " behind forced " + std::to_string(forced));
        continue;
      }
      if (s->access(AllocSegment::LockData, 1, 1, nullptr) != E_OK) continue;
      auto* area = reinterpret_cast<SuballocData*>(s->segData());
      for (const RunChange& c : changes) {
        if (c.seg != int(i)) continue;
        for (const auto& p : c.pieces)
          for (int sb = p.first; sb < p.first + p.n; sb++) {
            int bit = 0;
            desc().diskDataPP[p.disk]->suballoc.testSubblock(sb, area, &bit);
            if ((bit != 0) != expectedFree(int(i), v, p.disk, sb)) {
              cc.fault(k, torn, at + "subblock " + std::to_string(sb) + " of disk " +
                                    std::to_string(p.disk) + " not as version " + std::to_string(v));
              sb = p.first + p.n;
            }
          }
      }
      s->release();
    }
    dropSegments();
  }

  Errno cuts() {
    if (Errno rc = openLog()) return rc;
    CrashCuts cc(sg);
    cutsP = &cc;
    changes.clear();
    // The log's descriptors, which every replay rewrites, are laid back by
    // every restore.
    for (int r = 0; r < lf->nReplicas && r < MAX_REPLICAS; r++) {
      const RepDiskAddr* hdrs[] = {&lf->lfd0Addr, &lf->partial0Addr, &lf->partial1Addr};
      const int sectors[] = {2, 1, 1};
      for (int h = 0; h < 3; h++) {
        if (r >= hdrs[h]->nReplicas) continue;
        const DiskAddr96& da = hdrs[h]->addrs[r];
        const int64_t ss = desc().sectorSize;
        if (!cc.hold(SGDescriptor::diskIndexOf(da), int64_t(da.getSector()) * ss, size_t(sectors[h] * ss)))
          return E_IO;
      }
    }
    cc.start();
    const int from = cc.mark();
    Errno rc = runChanges();
    const int to = cc.mark();
    cc.stop();
    cutsP = nullptr;
    if (rc != E_OK) {
      dprintf("cuts: run err %d after %d changes\n", rc, int(changes.size()));
      crash();
      return rc;
    }
    dropSegments();
    closeLog();
    cc.collect(from, to, [](const CrashWrite&) { return true; });
    // Marks count recorded writes; the collected ones are all of them.
    for (RunChange& c : changes) c.mark -= from;
    cc.cutAll([](const CrashWrite&) { return true; }, [&](int k, bool torn) { cut(cc, k, torn); });
    cc.restore(cc.count(), false);
    recoverLog();
    dprintf("cuts: address width %d\n", desc().diskAddrSize);
    dprintf("cuts: writes %d cuts %d torn %d faults %d\n", cc.count(), cc.count() + 1, cc.torn(),
            cc.faults());
    cc.printFaults();
    return E_OK;
  }

  bool run(const char* op, const long long* a) {
    Errno rc = E_OK;
    if (strcmp(op, "create") == 0) {
      rc = create();
    } else if (strcmp(op, "format") == 0) {
      rc = format();
    } else if (strcmp(op, "log") == 0) {
      rc = openLog();
    } else if (strcmp(op, "force") == 0) {
      rc = force();
    } else if (strcmp(op, "crash") == 0) {
      rc = crash();
    } else if (strcmp(op, "replay") == 0) {
      rc = replay();
    } else if (strcmp(op, "cuts") == 0) {
      rc = cuts();
    } else if (segs.empty() && (rc = makeSegments(nullptr)) != E_OK) {
      // Every other operation works on the segments.
    } else if (strcmp(op, "seg") == 0) {
      if (a[0] < 0 || a[0] >= desc().nAllocRegions || a[1] < 0 || a[1] >= desc().nSegmentsPerRegion) {
        rc = E_INVAL;
      } else {
        curR = int(a[0]);
        curS = int(a[1]);
      }
    } else if (strcmp(op, "alloc") == 0) {
      int first = -1;
      int64_t lsn = 0;
      rc = cur()->alloc(int(a[0]), int(a[1]), &first, &lsn, haveBudget ? &budget : nullptr);
      if (rc == E_OK)
        dprintf("alloc %d %d %lld first %d lsn %lld\n", curR, curS, a[0], first,
                static_cast<long long>(lsn));
    } else if (strcmp(op, "free") == 0) {
      if (batch.size() >= size_t(MaxDeallocElems)) rc = E_INVAL;
      else batch.push_back({uint32_t(a[0]), uint32_t(a[2]), uint32_t(a[1])});
    } else if (strcmp(op, "frees") == 0) {
      rc = cur()->deallocMultiple(batch.data(), int(batch.size()), nullptr);
      int applied = 0;
      for (const auto& e : batch) {
        if (int32_t(e.diskIndex) >= 0) {
          applied++;
          dprintf("freed %d %u %u\n", int(e.diskIndex), e.firstSubblock, e.nSubblocks);
        } else {
          dprintf("skipped %u %u\n", e.firstSubblock, e.nSubblocks);
        }
      }
      dprintf("frees n %d applied %d\n", int(batch.size()), applied);
      const SGAllocState::DeallocCounts c = sg->deallocCountsUnlocked();
      dprintf("dealloc errors %d fullblocks %d subblocks %d\n", c.errors, c.fullBlocks, c.subblocks);
      batch.clear();
    } else if (strcmp(op, "space") == 0) {
      int32_t t = 0, u = 0;
      cur()->getTotalFreeSpace(&t, &u);
      dprintf("space %d %d total %d unfrag %d reads %lld\n", curR, curS, t, u,
              static_cast<long long>(map.segCounters.reads.load()));
    } else if (strcmp(op, "beyond") == 0) {
      // A segment number past the map's rows: no totals, no read.
      AllocSegment past;
      past.init(&map, nullptr, curR, desc().nSegmentsPerRegion);
      int32_t t = -1, u = -1;
      past.getTotalFreeSpace(&t, &u);
      dprintf("beyond total %d unfrag %d reads %lld\n", t, u,
              static_cast<long long>(map.segCounters.reads.load()));
    } else if (strcmp(op, "steal") == 0) {
      // The buffer cache takes the current segment's buffer back.
      AllocSegment* s = cur();
      uint16_t hist = 0;
      rc = s->dataP == nullptr ? Errno(E_NOENT)
                               : s->recycleDataBuffer(s->dataP->bufP, int(a[0]), 1, &hist);
    } else if (strcmp(op, "stamp") == 0) {
      map.diskChanges++;
    } else if (strcmp(op, "budget") == 0) {
      budget = int(a[0]);
      haveBudget = true;
    } else if (strcmp(op, "online") == 0) {
      map.checkLow = int32_t(a[0]);
      map.checkHigh = int32_t(a[1]);
      dprintf("online notified %lld\n", static_cast<long long>(ScratchMap::notified));
    } else if (strcmp(op, "used") == 0) {
      // Disk D of the current segment wholly in use, unlogged.
      AllocSegment* s = cur();
      const int d = int(a[0]);
      if (d < 0 || d >= desc().nDiskDataItems || !s->hasAllocInfoForDisk(d)) {
        rc = E_INVAL;
      } else if ((rc = s->access(AllocSegment::LockData, 1, 1, nullptr)) == E_OK) {
        const BaseSuballocator& sa = desc().diskDataPP[d]->suballoc;
        int du = 0, df = 0;
        const Errno m = sa.markInUse(0, sa.subSize, reinterpret_cast<SuballocData*>(s->segData()), &du, &df);
        rc = m == E_BUSY ? Errno(E_OK) : m;
        s->dataP->modified = 1;
        s->release();
      }
    } else if (strcmp(op, "datalen") == 0) {
      // The cached header's length word set, as a damaged record has it.
      AllocSegment* s = cur();
      if ((rc = s->access(AllocSegment::LockData, 1, 1, nullptr)) == E_OK) {
        s->hdr()->dataLen.set(uint32_t(a[0]));
        s->hdr()->writeTime.set(0);
        s->dataP->modified = 1;
        s->release();
      }
    } else if (strcmp(op, "header") == 0) {
      AllocSegment* s = cur();
      if ((rc = s->access(AllocSegment::LockData, 1, 1, nullptr)) == E_OK) {
        const AllocSegHeader* h = s->hdr();
        dprintf("header %d %d dataLen %u time %u total %u unfrag %u version %llu\n", curR, curS,
                h->dataLen.get(), h->writeTime.get(), h->totalSpace.get(), h->totalUnfragSpace.get(),
                static_cast<unsigned long long>(h->objectVersion.get()));
        s->release();
      }
    } else if (strcmp(op, "write") == 0) {
      // The current segment written as it is cached, under its logger.
      AllocSegment* s = cur();
      if ((rc = s->access(AllocSegment::LockData, 1, 1, nullptr)) == E_OK) {
        rc = s->flush(nullptr);
        s->release();
      }
      dprintf("write panicked %d\n", sg->isPanicked() ? 1 : 0);
    } else if (strcmp(op, "show") == 0) {
      cur()->dump(int(a[0]));
    } else if (strcmp(op, "reserved") == 0) {
      rc = cur()->access(AllocSegment::LockData, 1, 1, nullptr);
      if (rc == E_OK) {
        rc = cur()->markReserved(int(a[0]));
        cur()->release();
      }
    } else if (strcmp(op, "flush") == 0) {
      rc = flush();
    } else if (strcmp(op, "check") == 0) {
      check();
    } else if (strcmp(op, "dump") == 0) {
      if (cur()->access(AllocSegment::LockData, 1, 1, nullptr) == E_OK) {
        cur()->dump(int(a[0]));
        cur()->dbfs_dump(int(a[0]));
        cur()->release();
      }
    } else {
      dprintf("allocseg: unknown op %s\n", op);
      return false;
    }
    // An error ends only this operation: the line goes on.
    dprintf("%s: err %d\n", op, rc);
    return true;
  }

  void end() {
    if (lf != nullptr) flush();
    dropSegments();
    closeLog();
    file.reset();
  }
};

const ScratchOpArity Arity[] = {{"seg", 2},   {"alloc", 2},  {"free", 3},    {"reserved", 1},
                                {"dump", 1},  {"steal", 1},  {"budget", 1},  {"online", 2},
                                {"used", 1},  {"datalen", 1}, {"show", 1}};

}  // namespace

bool runAllocSegTest(const char* rest) {
  return runScratchMapCommand("allocseg", rest, [](StripeGroup* sg, int ino, LLAllocMap* ll,
                                                   const char* ops) {
    Session s(sg, ino, ll);
    const bool ok = runScratchOps("allocseg", ops, Arity, sizeof Arity / sizeof Arity[0],
                                  [&](const char* op, const long long* a) { return s.run(op, a); });
    s.end();
    return ok;
  });
}
