// "ialloc sgname inode op...": an inode allocation map of an open file
// system over a scratch map file (the given reserved inode), in the file
// system's own geometry, driven operation by operation. Changes go to the
// file system's log group 0, opened here for the command; "crash" drops the
// map's segments unwritten and "replay" replays the log as a failed node's.
//
//   create        the map file: its inode and the blocks of its records
//   group G       the log group "log" opens
//   format F      every inode below F used, the rest free (no log)
//   log           the log opened for appending, the map made over it
//   alloc N       N inodes allocated: "alloc INODE lsn LSN" each
//   finish I | finishlog I (always logged) | mark I | free I | query I |
//   transit I
//   count         "free N"
//   next          every inode ToBeDeleted or BeingCreated: "next I V"
//   flush         every segment written and given back
//   force         the log forced up to its last record
//   crash         segments dropped unwritten, the log left to replay
//   replay        the log replayed; the map is made again without a log
//   check         counts against the entries: "check segments S free F
//                 used U created C deleted D bad B"
//   dump L        the map's display at level L
//   cycle N       N times: an inode allocated, its allocation finished with
//                 a record of its own and the inode freed, on the segments'
//                 held tokens: "cycle: cycles N bytes B ns T" (B the log's
//                 growth, T the loop's time)
//   appends N     N times the three appends of those records alone, on the
//                 record block of the map's first segment, at a version
//                 its replay leaves alone: "appends: cycles N bytes B ns
//                 T"
//   rows R | inodes N | max M | segment B   the scratch map's own
//                 descriptor (made from the file system's; the map follows
//                 it, an expansion changes it): its rows, inodes (the
//                 surplus and active entries recomputed), maximum and
//                 inodes per segment
//   inodefile     a scratch inode file (the next reserved inode) of the
//                 descriptor's inodes, which an expansion grows
//   expand T      a forced expansion for inode T (-1: none); grow: an
//                 unforced one. Blocks come from the command's own map of
//                 the scratch extents: the files an expansion grows are
//                 made in the same command
//   geometry      "geometry inodes N surplus S rows R active A max M
//                 regions G unit U blocks B" (U: the inodes an expansion
//                 grows by a multiple of; B: the scratch inode file's
//                 blocks)
//   fsalloc       an inode allocated from the file system's own map (open
//                 for allocation as test openfs opens it, with the log
//                 group "group" names as the file system's log when it has
//                 none), left being created: "fsalloc I"; fsfinish I: its
//                 allocation finished; fsmark I: the inode marked to be
//                 deleted
//   intransit I   whether the inode is being created here or on another
//                 node, asked of the file system's own map: "intransit I R"
//   cuts          a run of allocations, logged finishes, marks and frees,
//                 forced and written back, cut after each of its disk writes
//                 (and torn in the middle of it) and replayed as a failed
//                 node's log: every inode it touched must read as after
//                 some prefix of the run, and every segment's counts as
//                 its words give them. "cuts: writes W cuts C torn T
//                 faults F", then a line per fault (the first few)

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "disk/Disk.h"
#include "platform/cxi/cxiDiskFaults.h"
#include "platform/cxi/cxiDiskIO.h"
#include "disk/Buffer.h"
#include "fs/SysFileFormat.h"
#include "fs/AllocOpen.h"
#include "fs/llalloc.h"
#include "ialloc/InodeAllocSegment.h"
#include "ialloc/SGInodeMap.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "log/TestLog.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "stripe/SGLogPlacement.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "testcmd/LLFileTest.h"

namespace {

constexpr int LogBuffers = 3;

// The inodes fsalloc left being created, each keeping a use of its file
// system.
std::mutex creatingMutex;
std::set<std::pair<StripeGroup*, int>> creating;
constexpr int LogBufferBytes = 4096;

// An expansion of the scratch map publishes its descriptor to this map
// alone.
const IAllocExpandCalls scratchExpandCalls = {nullptr, nullptr, nullptr,
                                              [](SGInodeMap* im) { return im->reinitMap(); }};

struct Session {
  StripeGroup* sg;
  int ino;
  LLAllocMap* allocMap;
  SGInodeMap* im = nullptr;
  LogFile* lf = nullptr;
  int logGroup = 0;
  std::unique_ptr<StripeGroupDesc> view{};
  std::unique_ptr<LLOpenFile> inodeFile{};

  // The scratch map's descriptor: the file system's counts and geometry.
  Errno makeView() {
    view.reset(new (std::nothrow) StripeGroupDesc);
    if (view == nullptr) return E_NOMEM;
    const StripeGroupDesc& d = sg->sgDesc;
    StripeGroupDesc& v = *view;
    v.sectorSize = d.sectorSize;
    v.subblockSize = d.subblockSize;
    v.subblocksPerFullBlock = d.subblocksPerFullBlock;
    v.subblocksPerIAllocMapBlock = d.subblocksPerIAllocMapBlock;
    v.subblocksPerInodeBlock = d.subblocksPerInodeBlock;
    v.inodeSize = d.inodeSize;
    v.diskAddrSize = d.diskAddrSize;
    v.inodesPerBlock = d.inodesPerBlock;
    v.curFmtVersion = d.curFmtVersion;
    v.nInodes = d.nInodes;
    v.maxInodes = d.maxInodes;
    v.surplusInodes = d.surplusInodes;
    v.imapLayout = d.imapLayout;
    v.nSegmentsPerIRegion = d.nSegmentsPerIRegion;
    v.activeInodesPerISegment = d.activeInodesPerISegment;
    v.defaultMetadataReplicas = d.defaultMetadataReplicas;
    return E_OK;
  }
  int64_t capacity() const {
    return int64_t(view->imapLayout.nRegions) * view->imapLayout.nBitsPerSegment * view->nSegmentsPerIRegion;
  }
  void setInodes(int64_t n) {
    view->nInodes = int32_t(n);
    view->surplusInodes = int32_t(capacity() - n);
    view->calcActiveInodesPerISegment();
  }
  Errno makeInodeFile() {
    if (int64_t(ino) + 1 >= sg->fsP->inodeFileP->fileSize() / sg->sgDesc.inodeSize) return E_INVAL;
    Errno rc = E_OK;
    inodeFile.reset(new LLOpenFile(sg, sg->fsP->inodeFileP, &rc));
    if (inodeFile == nullptr) return E_NOMEM;
    if (rc != E_OK) return rc;
    const StripeGroupDesc& d = sg->sgDesc;
    const int spb = d.subblocksPerInodeBlock > 0 ? d.subblocksPerInodeBlock : d.subblocksPerFullBlock;
    const int r = d.defaultMetadataReplicas;
    if ((rc = inodeFile->create(ino + 1, SNAPID_ROOT, allocMap, spb, r, r, INDIRECTION_DIRECT, -1)) != E_OK)
      return rc;
    view->inodesPerBlock = llRecordsPerBlock(d.sectorSize, d.subblockSize, inodeFile->subblocksPerFileBlock, d.inodeSize);
    // The inode file as the descriptor has it, its inodes free.
    std::unique_ptr<::Buffer> buf(::Buffer::newBuffer(inodeFile->sectorsPerFileBlock * d.sectorSize, BufMetadata));
    if (buf == nullptr) return E_NOMEM;
    formatFreeInodeBlock(buf->getDataP(), inodeFile->sectorsPerFileBlock * d.sectorSize, view->inodesPerBlock,
                         d.inodeSize, d.diskAddrSize, 0);
    const int64_t need = llNBlocks(d.sectorSize, d.subblockSize, inodeFile->subblocksPerFileBlock, d.inodeSize, view->nInodes);
    for (int64_t b = 0; b < need; b++)
      if ((rc = inodeFile->append(buf.get(), nullptr)) != E_OK) return rc;
    return inodeFile->sync();
  }
  int64_t inodeFileBlocks() const {
    return inodeFile != nullptr && inodeFile->dataBytesPerFileBlock > 0
               ? inodeFile->fileSize() / inodeFile->dataBytesPerFileBlock
               : -1;
  }

  // The log group's replicas, from the descriptor.
  RepDiskAddr logAddr() const { return constructLogGroupDA(sg->sgDesc, logGroup); }

  Errno makeMap(LogFile* log) {
    dropMap();
    Errno err = E_OK;
    if (view == nullptr && (err = makeView()) != E_OK) return err;
    im = new SGInodeMap(sg, log, sg->fsP->inodeFileP, nullptr, &err, ino, view.get());
    if (err == E_OK) {
      im->growFileP = inodeFile.get();
      im->expandCalls = &scratchExpandCalls;
      err = im->useAllocator(allocMap);
    }
    if (err != E_OK) dropMap();
    return err;
  }
  void dropMap() {
    delete im;
    im = nullptr;
  }
  void closeLog() {
    if (lf != nullptr) detachTestLog(sg, lf);
  }

  Errno create() {
    Errno rc = E_OK;
    std::unique_ptr<LLOpenFile> f(new LLOpenFile(sg, sg->fsP->inodeFileP, &rc));
    if (f == nullptr) return E_NOMEM;
    if (rc != E_OK) return rc;
    if (view == nullptr && (rc = makeView()) != E_OK) return rc;
    StripeGroupDesc& d = *view;
    const int spb = d.subblocksPerIAllocMapBlock > 0 ? d.subblocksPerIAllocMapBlock : d.subblocksPerFullBlock;
    const int r = d.defaultMetadataReplicas;
    if ((rc = f->create(ino, SNAPID_ROOT, allocMap, spb, r, r, INDIRECTION_DIRECT, -1)) != E_OK) return rc;
    if ((rc = SGInodeMap::allocFile(&d, f.get(), nullptr)) != E_OK) return rc;
    return f->sync();
  }

  Errno crash() {
    if (im == nullptr) return E_INVAL;
    for (int s = 0; s < im->nSegmentsPerIRegion; s++)
      for (int r = 0; r < im->nRegions; r++) {
        InodeAllocSegment* seg = im->segmentAt(r, s);
        seg->allocUpdate.cleanup(1);
        seg->modified = 0;
        seg->dropBufferM();
      }
    dropMap();
    closeLog();
    delete lf;
    lf = nullptr;
    return E_OK;
  }

  // Log group 0 replayed as a failed node's and made available.
  Errno recoverLog() {
    LogRecovery rec(sg, nullptr);
    unsigned needs = 0;
    Errno rc = rec.open(logGroup, logAddr(), &needs);
    if (rc == E_OK && needs) {
      rc = rec.recover(4);
      if (rc == E_OK) rc = rec.log()->markAvailable(LogFile::lfRecovering);
    }
    return rc;
  }

  Errno replay() {
    dropMap();
    Errno rc = recoverLog();
    if (rc == E_OK) rc = makeMap(nullptr);
    return rc;
  }

  // The entries of every segment recounted from its words against the
  // counts the segment keeps.
  void check() {
    int segs = 0, bad = 0;
    int counts[4] = {};
    for (int s = 0; s < im->nSegmentsPerIRegion; s++)
      for (int r = 0; r < im->nRegions; r++) {
        InodeAllocSegment* seg = im->segmentAt(r, s);
        if (seg->accessIAlloc(lmRO, 0, 1) != E_OK) {
          bad++;
          continue;
        }
        FatBitmap* copy = seg->fatBitmapP->makeCopy();
        if (copy != nullptr) {
          copy->countBits();
          for (int v = 0; v < 4; v++) {
            if (copy->freq[v] != seg->fatBitmapP->freq[v]) bad++;
            counts[v] += copy->freq[v];
          }
          delete copy;
        }
        seg->unlockIAlloc(lmRO);
        segs++;
      }
    dprintf("check segments %d free %d used %d created %d deleted %d bad %d\n", segs,
            counts[InodeFreeBit], counts[InodeUsedBit], counts[BeingCreatedBit],
            counts[ToBeDeletedBit], bad);
  }

  // ---- The cut harness.
  struct Write {
    int slot;
    int64_t off;
    std::string bytes;
  };
  std::vector<std::string> image{};  // every disk as it was before the run
  std::vector<Write> writes{};       // the run's, in order
  std::map<std::pair<int, int64_t>, int64_t> dirty{};  // ranges to put back

  int slotOfDev(uint64_t dev) const {
    return sg->findDisk([dev](const Disk& d) { return d.devId == dev; });
  }
  bool xfer(int slot, CxiXfer op, char* data, int64_t len, int64_t off) const {
    Disk* d = sg->disk(slot);
    return d != nullptr && cxiDiskXfer(d->fd, d->devId, op, data, len, off) == len;
  }
  // The disks' images, read whole with aligned transfers.
  bool snapshot() {
    image.assign(SGDescMaxDisks, std::string());
    const StripeGroupDesc& d = sg->sgDesc;
    for (int i = 0; i < d.nDiskDataItems; i++) {
      if (sg->disk(i) == nullptr) continue;
      const int64_t len = int64_t(d.diskDataPP[i]->nSectors) * d.sectorSize;
      void* p = nullptr;
      if (posix_memalign(&p, 4096, size_t(len)) != 0) return false;
      const bool ok = xfer(i, CxiXfer::Read, static_cast<char*>(p), len, 0);
      if (ok) image[size_t(i)].assign(static_cast<char*>(p), size_t(len));
      free(p);
      if (!ok) return false;
    }
    return true;
  }
  void collect(int from, int to, std::vector<Write>* out) {
    for (int i = from; i < to; i++) {
      uint64_t dev = 0;
      Write w;
      if (!cxiDiskRecordedWrite(i, &dev, &w.off, &w.bytes)) continue;
      w.slot = slotOfDev(dev);
      if (w.slot < 0) continue;
      int64_t& len = dirty[{w.slot, w.off}];
      if (int64_t(w.bytes.size()) > len) len = int64_t(w.bytes.size());
      if (out != nullptr) out->push_back(std::move(w));
    }
  }
  bool put(int slot, int64_t off, const char* data, int64_t len) const {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, size_t(len)) != 0) return false;
    memcpy(p, data, size_t(len));
    const bool ok = xfer(slot, CxiXfer::Write, static_cast<char*>(p), len, off);
    free(p);
    return ok;
  }
  // The disks as before the run, then its first k writes; torn: the first
  // half of the sectors of write k too.
  void restore(int k, bool torn) {
    for (const auto& [at, len] : dirty) {
      const std::string& img = image[size_t(at.first)];
      if (at.second + len <= int64_t(img.size())) put(at.first, at.second, img.data() + at.second, len);
    }
    for (int i = 0; i < k; i++) put(writes[size_t(i)].slot, writes[size_t(i)].off, writes[size_t(i)].bytes.data(), int64_t(writes[size_t(i)].bytes.size()));
    if (torn) {
      const Write& w = writes[size_t(k)];
      const int ss = sg->sgDesc.sectorSize;
      const int64_t half = int64_t(w.bytes.size()) / ss / 2 * ss;
      put(w.slot, w.off, w.bytes.data(), half);
    }
  }

  struct Step {
    char op;  // 'a' alloc, 'u' logged finish, 'm' mark, 'f' free
    int inode;
  };
  // The run's states: each touched inode's entry after each step.
  std::vector<std::map<int, int>> states{};
  int nFaults = 0;
  std::vector<std::string> faults{};

  void fault(int k, bool torn, const std::string& what) {
    nFaults++;
    if (faults.size() < 6) faults.push_back("cut " + std::to_string(k) + (torn ? " torn" : "") + ": " + what);
  }

  void cut(int k, bool torn) {
    restore(k, torn);
    cxiDiskRecorderStartAll();
    Errno rc = recoverLog();
    cxiDiskRecorderStop();
    collect(0, cxiDiskRecorderWrites(), nullptr);
    if (rc != E_OK) {
      fault(k, torn, "replay: err " + std::to_string(rc));
      return;
    }
    if ((rc = makeMap(nullptr)) != E_OK) {
      fault(k, torn, "map: err " + std::to_string(rc));
      return;
    }
    std::map<int, int> now;
    for (const auto& [inode, v] : states.back()) {
      FatBit got = FatBit00;
      if ((rc = im->queryInode(inode, &got)) != E_OK) {
        fault(k, torn, "query " + std::to_string(inode) + ": err " + std::to_string(rc));
        dropMap();
        return;
      }
      now[inode] = int(got);
    }
    bool prefix = false;
    for (const auto& st : states) prefix = prefix || st == now;
    if (!prefix) {
      std::string text = "not a state of the run:";
      for (const auto& [inode, v] : now) {
        text += ' ';
        text += std::to_string(inode);
        text += '=';
        text += iallocEntryName(v);
      }
      fault(k, torn, text);
    }
    // Counts recount from the words.
    for (int s = 0; s < im->nSegmentsPerIRegion; s++)
      for (int r = 0; r < im->nRegions; r++) {
        InodeAllocSegment* seg = im->segmentAt(r, s);
        if (seg->accessIAlloc(lmRO, 0, 1) != E_OK) {
          fault(k, torn, "segment unreadable");
          continue;
        }
        FatBitmap* copy = seg->fatBitmapP->makeCopy();
        if (copy != nullptr) {
          copy->countBits();
          for (int v = 0; v < 4; v++)
            if (copy->freq[v] != seg->fatBitmapP->freq[v]) fault(k, torn, "counts differ from the words");
          delete copy;
        }
        seg->unlockIAlloc(lmRO);
      }
    dropMap();
  }

  Errno cuts() {
    Errno rc = run("log", 0) ? E_OK : Errno(E_INVAL);
    if (rc != E_OK) return rc;
    if (!snapshot()) return E_IO;
    dirty.clear();
    writes.clear();
    states.assign(1, {});
    faults.clear();
    nFaults = 0;
    cxiDiskRecorderStartAll();
    std::vector<int> got;
    std::map<int, int> st;
    auto step = [&](char op, int inode) {
      Errno e = E_OK;
      switch (op) {
        case 'a': {
          int64_t lsn = 0;
          e = im->allocInode(&inode, &lsn);
          if (e == E_OK && inode < 0) e = E_NOSPC;
          if (e == E_OK) {
            got.push_back(inode);
            st[inode] = BeingCreatedBit;
          }
          break;
        }
        case 'u':
          e = im->markAllocated(inode, 0);
          st[inode] = InodeUsedBit;
          break;
        case 'm':
          e = im->markToBeDeleted(inode);
          st[inode] = ToBeDeletedBit;
          break;
        default:
          e = im->deallocInode(inode, 0, nullptr);
          st[inode] = InodeFreeBit;
          break;
      }
      states.push_back(st);
      return e;
    };
    for (int i = 0; i < 4 && rc == E_OK; i++) rc = step('a', -1);
    if (rc == E_OK) rc = step('u', got[0]);
    if (rc == E_OK) rc = step('m', got[1]);
    if (rc == E_OK) rc = step('f', got[2]);
    if (rc == E_OK) rc = step('u', got[3]);
    if (rc == E_OK) rc = step('f', got[3]);
    for (int i = 0; i < 2 && rc == E_OK; i++) rc = step('a', -1);
    if (rc == E_OK) rc = run("force", 0) ? E_OK : Errno(E_IO);
    if (rc == E_OK) rc = im->relinquishAll();
    const int n = cxiDiskRecorderWrites();
    cxiDiskRecorderStop();
    collect(0, n, &writes);
    // The run's inodes were free before it.
    for (auto& [inode, v] : states.back()) states[0][inode] = InodeFreeBit;
    for (size_t j = 1; j < states.size(); j++)
      for (auto& [inode, v] : states.back())
        if (states[j].count(inode) == 0) states[j][inode] = InodeFreeBit;
    dropMap();
    detachTestLog(sg, lf);
    delete lf;
    lf = nullptr;
    if (rc != E_OK) return rc;
    int torn = 0;
    const int nw = int(writes.size());
    for (int k = 0; k <= nw; k++) {
      cut(k, false);
      if (k < nw && int(writes[size_t(k)].bytes.size()) > sg->sgDesc.sectorSize) {
        cut(k, true);
        torn++;
      }
    }
    restore(nw, false);
    recoverLog();
    dprintf("cuts: writes %d cuts %d torn %d faults %d\n", nw, nw + 1, torn, nFaults);
    for (const std::string& f : faults) dprintf("  %s\n", f.c_str());
    return E_OK;
  }

  // ---- The loops the allocation benchmark times, each on its own clock.
  static int64_t nsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  }
  Errno cycle(long long n) {
    if (im->lfP == nullptr) return E_NO_LOG;
    const int64_t lsn0 = im->lfP->getNextLsn();
    const auto t0 = std::chrono::steady_clock::now();
    long long done = 0;
    Errno rc = E_OK;
    for (; done < n && rc == E_OK; done++) {
      int inode = -1;
      int64_t lsn = 0;
      if ((rc = im->allocInode(&inode, &lsn)) != E_OK) break;
      if (inode < 0) {
        rc = E_NOSPC;
        break;
      }
      if ((rc = im->markAllocated(inode, lsn)) != E_OK) break;
      rc = im->deallocInode(inode, 0, nullptr);
    }
    const int64_t ns = nsSince(t0);
    dprintf("cycle: cycles %lld bytes %lld ns %lld\n", done,
            static_cast<long long>(im->lfP->getNextLsn() - lsn0), static_cast<long long>(ns));
    return rc;
  }
  Errno appends(long long n) {
    if (im->lfP == nullptr) return E_NO_LOG;
    InodeAllocSegment* seg = im->segmentAt(0, 0);
    if (Errno rc = seg->accessIAlloc(lmRO, 0, 1)) return rc;
    const RepDiskAddr block = seg->recda.recDA;
    seg->unlockIAlloc(lmRO);
    const LogRecordType types[3] = {LogIAlloc, LogIFinishAlloc, LogIDealloc};
    const int64_t lsn0 = lf->getNextLsn();
    const auto t0 = std::chrono::steady_clock::now();
    long long records = 0;
    Errno rc = E_OK;
    for (long long i = 0; i < n && rc == E_OK; i++)
      for (int k = 0; k < 3 && rc == E_OK; k++) {
        int64_t lsn = 0;
        // Version 0 of entry 0: a replay of the next command's log open
        // finds the segment at that version or past it and changes nothing.
        rc = lf->append(types[k], singleRecord, 0, 0, &lsn, IAllocLogFormat, &block, 0, int64_t(0),
                        uint32_t(0));
        if (rc == E_LOG_FULL) {
          {
            ThMutexHolder h(&lf->mutex);
            rc = lf->wrapLogInternal(LogFile::wrapForSpace, 0);
          }
          if (rc == E_OK) k--;
          continue;
        }
        if (rc == E_OK) records++;
      }
    const int64_t ns = nsSince(t0);
    dprintf("appends: cycles %lld bytes %lld ns %lld\n", records / 3,
            static_cast<long long>(lf->getNextLsn() - lsn0), static_cast<long long>(ns));
    return rc;
  }

  // ---- The console's operations, one row each in ops below.

  Errno format(long long nInodes) {
    Errno rc = makeMap(nullptr);
    if (rc == E_OK) rc = im->formatIAlloc(int(nInodes), 0);
    dropMap();
    return rc;
  }
  // The map under a log of its own, its earlier records replayed first.
  Errno openLog() {
    Errno rc = E_OK;
    if (lf == nullptr) {
      dropMap();
      if ((rc = recoverLog()) != E_OK) return rc;
      lf = new LogFile;
      rc = lf->openForAppend(sg, logGroup, logAddr(), LogBuffers, LogBufferBytes);
      if (rc == E_OK) {
        ThMutexHolder h(&StripeGroupCfg::SGTableMutex);
        sg->lfP = lf;
      } else {
        delete lf;
        lf = nullptr;
      }
    }
    if (rc == E_OK) rc = makeMap(lf);
    return rc;
  }
  Errno group(long long g) {
    if (lf != nullptr || g < 0 || g > sg->sgDesc.maxLogGroupNum) return E_INVAL;
    logGroup = int(g);
    return E_OK;
  }
  Errno force() {
    if (lf == nullptr) return E_NO_LOG;
    const int64_t last = lf->getLastLsn();
    ThMutexHolder h(&lf->mutex);
    return lf->forceHaveLock(last);
  }
  // One word of the scratch map's descriptor set, the map dropped first.
  enum class Shape { Rows, Inodes, Max, Segment };
  Errno reshape(Shape what, long long a) {
    dropMap();
    if (view == nullptr)
      if (Errno rc = makeView()) return rc;
    if (what == Shape::Rows) view->nSegmentsPerIRegion = int32_t(a);
    if (what == Shape::Max) view->maxInodes = int32_t(a);
    if (what == Shape::Segment) {
      view->imapLayout.nBitsPerSegment = int32_t(a);
      view->imapLayout.nBitsTotal = int32_t(int64_t(view->imapLayout.nRegions) * a);
    }
    setInodes(what == Shape::Inodes ? a : view->nInodes);
    return E_OK;
  }
  Errno inodefile() {
    dropMap();
    if (view == nullptr)
      if (Errno rc = makeView()) return rc;
    return makeInodeFile();
  }
  Errno geometry() {
    if (view == nullptr)
      if (Errno rc = makeView()) return rc;
    dprintf("geometry inodes %d surplus %d rows %d active %d max %d regions %d unit %d blocks %lld\n",
            view->nInodes, view->surplusInodes, view->nSegmentsPerIRegion, view->activeInodesPerISegment,
            view->maxInodes, view->imapLayout.nRegions,
            SGInodeMap::growthUnit(sg->sgDesc, view->inodesPerBlock), static_cast<long long>(inodeFileBlocks()));
    return E_OK;
  }
  // The file system's own map, opened for allocation here. The map is
  // closed at the file system's last use: an inode left being created
  // keeps a use until its allocation is finished. Its allocation is logged
  // in the log group "group" names, replayed first and installed as the
  // file system's log.
  enum class OnFs { Alloc, Finish, Mark, InTransit };
  Errno onFileSystem(OnFs what, long long a) {
    Errno rc = E_OK;
    if (what == OnFs::Alloc && sg->fsP->inodeMapP == nullptr && sg->lfP == nullptr) {
      LogFile* kept = nullptr;
      rc = recoverLog();
      if (rc == E_OK) rc = installTestLog(sg, logGroup, logAddr(), LogBuffers, LogBufferBytes, &kept);
      if (rc != E_OK && kept != nullptr) removeTestLog(sg, kept);
    }
    if (rc == E_OK && sg->fsP->inodeMapP == nullptr) rc = openForAllocation(sg, -1);
    SGInodeMap* own = sg->fsP->inodeMapP;
    if (rc != E_OK) return rc;
    if (own == nullptr) return E_NODEV;
    if (what == OnFs::Alloc) {
      int inode = -1;
      int64_t lsn = 0;
      rc = own->allocInode(&inode, &lsn);
      if (rc == E_OK && inode < 0) rc = E_NOSPC;
      if (rc == E_OK) {
        std::lock_guard<std::mutex> g(creatingMutex);
        creating.insert({sg, inode});
        sg->BeginUse();
        dprintf("fsalloc %d\n", inode);
      }
    } else if (what == OnFs::Finish) {
      // A map opened without a log cannot finish an allocation: the map
      // asserts it has one, and a command must not end the daemon.
      rc = __atomic_load_n(&own->lfP, __ATOMIC_ACQUIRE) == nullptr ? Errno(E_NO_LOG)
                                                                 : own->finishAllocation(int(a), 0);
      std::lock_guard<std::mutex> g(creatingMutex);
      if (rc == E_OK && creating.erase({sg, int(a)}) > 0) sg->EndUse();
    } else if (what == OnFs::Mark) {
      rc = own->markToBeDeleted(int(a));
    } else {
      dprintf("intransit %lld %d\n", a, own->CheckIntransitInode(a));
    }
    return rc;
  }
  Errno alloc(long long n) {
    Errno rc = E_OK;
    for (long long i = 0; i < n && rc == E_OK; i++) {
      int inode = -1;
      int64_t lsn = 0;
      rc = im->allocInode(&inode, &lsn);
      if (rc == E_OK && inode < 0) rc = E_NOSPC;
      if (rc == E_OK) dprintf("alloc %d lsn %lld\n", inode, static_cast<long long>(lsn));
    }
    return rc;
  }
  Errno query(long long inode) {
    FatBit v = FatBit00;
    const Errno rc = im->queryInode(int(inode), &v);
    if (rc == E_OK) dprintf("query %lld %s\n", inode, iallocEntryName(v));
    return rc;
  }
  Errno count() {
    int n = 0;
    const Errno rc = im->getTotalNumberOfFreeInodes(&n, 0);
    if (rc == E_OK) dprintf("free %d\n", n);
    return rc;
  }
  Errno next() {
    int inode = -1;
    Errno rc;
    do {
      FatBit v = FatBit00;
      rc = im->findNextToBeDeleted(&inode, &v);
      if (rc == E_OK && inode >= 0) dprintf("next %d %s\n", inode, iallocEntryName(v));
    } while (rc == E_OK && inode >= 0);
    return rc;
  }

  // A console operation: its name, whether a number follows it, whether it
  // works on the scratch map (made first when there is none), and its step.
  struct Op {
    const char* name;
    bool number;
    bool onMap;
    Errno (*step)(Session& s, long long a);
  };
  static const Op ops[];
  static const Op* findOp(const char* name);

  bool run(const char* name, long long a) {
    const Op* o = findOp(name);
    if (o == nullptr) {
      dprintf("ialloc: unknown op %s\n", name);
      return false;
    }
    Errno rc = o->onMap && im == nullptr ? makeMap(nullptr) : Errno(E_OK);
    if (rc == E_OK) rc = o->step(*this, a);
    dprintf("%s: err %d\n", name, rc);
    return rc == E_OK;
  }

  void end() {
    if (im != nullptr && im->lfP != nullptr) im->relinquishAll();
    dropMap();
    closeLog();
    delete lf;
    lf = nullptr;
  }
};

const Session::Op Session::ops[] = {
    {"create", false, false, [](Session& s, long long) { return s.create(); }},
    {"format", true, false, [](Session& s, long long a) { return s.format(a); }},
    {"log", false, false, [](Session& s, long long) { return s.openLog(); }},
    {"group", true, false, [](Session& s, long long a) { return s.group(a); }},
    {"force", false, false, [](Session& s, long long) { return s.force(); }},
    {"rows", true, false, [](Session& s, long long a) { return s.reshape(Shape::Rows, a); }},
    {"inodes", true, false, [](Session& s, long long a) { return s.reshape(Shape::Inodes, a); }},
    {"max", true, false, [](Session& s, long long a) { return s.reshape(Shape::Max, a); }},
    {"segment", true, false, [](Session& s, long long a) { return s.reshape(Shape::Segment, a); }},
    {"inodefile", false, false, [](Session& s, long long) { return s.inodefile(); }},
    {"geometry", false, false, [](Session& s, long long) { return s.geometry(); }},
    {"fsalloc", false, false, [](Session& s, long long a) { return s.onFileSystem(OnFs::Alloc, a); }},
    {"fsfinish", true, false, [](Session& s, long long a) { return s.onFileSystem(OnFs::Finish, a); }},
    {"fsmark", true, false, [](Session& s, long long a) { return s.onFileSystem(OnFs::Mark, a); }},
    {"intransit", true, false,
     [](Session& s, long long a) { return s.onFileSystem(OnFs::InTransit, a); }},
    {"crash", false, false, [](Session& s, long long) { return s.crash(); }},
    {"cuts", false, false, [](Session& s, long long) { return s.cuts(); }},
    {"replay", false, false, [](Session& s, long long) { return s.replay(); }},
    {"alloc", true, true, [](Session& s, long long a) { return s.alloc(a); }},
    {"expand", true, true, [](Session& s, long long a) { return s.im->Expand(1, 1, int(a)); }},
    {"grow", false, true, [](Session& s, long long) { return s.im->Expand(0, 0, -1); }},
    {"cycle", true, true, [](Session& s, long long a) { return s.cycle(a); }},
    {"appends", true, true, [](Session& s, long long a) { return s.appends(a); }},
    {"finish", true, true, [](Session& s, long long a) { return s.im->finishAllocation(int(a), 0); }},
    {"finishlog", true, true, [](Session& s, long long a) { return s.im->markAllocated(int(a), 0); }},
    {"mark", true, true, [](Session& s, long long a) { return s.im->markToBeDeleted(int(a)); }},
    {"free", true, true, [](Session& s, long long a) { return s.im->deallocInode(int(a), 0, nullptr); }},
    {"query", true, true, [](Session& s, long long a) { return s.query(a); }},
    {"transit", true, true,
     [](Session& s, long long a) {
       dprintf("transit %lld %d\n", a, s.im->IsInTransit(int(a)));
       return Errno(E_OK);
     }},
    {"count", false, true, [](Session& s, long long) { return s.count(); }},
    {"next", false, true, [](Session& s, long long) { return s.next(); }},
    {"flush", false, true, [](Session& s, long long) { return s.im->relinquishAll(); }},
    {"check", false, true,
     [](Session& s, long long) {
       s.check();
       return Errno(E_OK);
     }},
    {"dump", true, true,
     [](Session& s, long long a) {
       s.im->display(int(a));
       return Errno(E_OK);
     }},
};

const Session::Op* Session::findOp(const char* name) {
  for (const Op& o : ops)
    if (strcmp(o.name, name) == 0) return &o;
  return nullptr;
}

}  // namespace

bool runIAllocTest(const char* rest) {
  const TestFsTarget t = openTestFsTarget("ialloc", rest);
  if (t.sg == nullptr) return t.recognised;
  StripeGroup* sg = t.sg;
  Errno mapErr = E_OK;
  LLAllocMap map(sg->sgDesc.nDiskDataItems, DiskAllocInfo::ChunkSize,
                 sg->sgDesc.subblockSize / sg->sgDesc.sectorSize, &mapErr);
  bool ok = mapErr == E_OK;
  if (ok) {
    llScratchExtents(sg, &map);
    Session s{sg, t.ino, &map};
    const char* p = t.ops;
    char op[16];
    int n = 0;
    while (ok && sscanf(p, " %15s%n", op, &n) == 1) {
      p += n;
      long long a = 0;
      const Session::Op* o = Session::findOp(op);
      if (o != nullptr && o->number) {
        // Every number names an inode or a count the map keeps in an int
        // ("expand -1" asks for the least growth).
        char* end = nullptr;
        errno = 0;
        a = strtoll(p, &end, 10);
        if (end == p) {
          dprintf("ialloc: %s needs a number\n", op);
          ok = false;
          break;
        }
        p = end;
        if (errno == ERANGE || a < INT32_MIN || a > INT32_MAX) {
          dprintf("%s: err %d\n", op, int(E_INVAL));
          ok = false;
          break;
        }
      }
      ok = s.run(op, a);
    }
    s.end();
  } else {
    dprintf("ialloc %s: err %d\n", sg->volumeName(), mapErr);
  }
  sg->EndUse();
  return ok;
}
