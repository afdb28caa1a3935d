// "inodewrite sgname inode ... crash write|flag M|missed M|mflag M|steal|
// teststeal": a write of a file's inode, the forcing of its flags, or the
// file's removal from the file cache, on the metanode under the file
// system's log, cut by a crash after every disk write (CrashCuts), the log
// replayed, and the inode's record read from each of its replicas.
//
// The cached state the earlier operations built is written first, without
// the log: that is the record before. The change then runs with log group 0
// installed as the file system's log:
//   write     the cached mtime one second on, the inode written whole
//   flag M    forceInodeFlags(M, 0, 1): its begin record is a live record
//             of the inode, and the whole inode is written
//   missed M  logMissingUpdate(M, 1), as a log wrap forces a missed
//             replica's flag: the whole inode written
//   mflag M   forceInodeFlags(M, 1, 0), the metanode's force for another
//             node: with nothing of the inode live in the log, the flag
//             byte of the stored record rewritten
//   steal     the cached mtime one second on, and the file (cached by the
//             "cache" operation) taken out of the file cache as a steal
//             takes a file: its inode written, its log records forced
//   teststeal the same through the console's "test steal"
// A write the log brackets has its begin record forced ahead of the record
// writes, and replay copies one replica over the others: after every cut
// the replicas are equal. A force with the second argument set logs no
// begin record (a log wrap may have no room for one): its replicas may
// differ after a cut.
// Either way each replica holds the record before or after, its checksum
// good, and once the record's last write has landed every replica holds
// the record after, the forced flags with it. No block a replica's record
// names is free in the block allocation map as the disks hold it: each
// replica of the map's records for the block read back after the replay.
// The log is the map's while the change runs, and the segments it dirtied
// are written before the change ends: their writes are cut with the rest.
//
// One line "crash WHAT: writes W cuts C torn T before B after A differ D
// faults F", then a line per fault (the first few).

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "disk/Buffer.h"
#include "fs/AllocMapLayout.h"
#include "fs/AllocOpen.h"
#include "fs/AllocSegment.h"
#include "fs/IndirectBlockFormat.h"
#include "fs/SGAllocMap.h"
#include "fs/inodcksm.h"
#include "inode/LLOpenFile.h"
#include "log/LogFile.h"
#include "openfile/FileCache.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/CrashCuts.h"
#include "testcmd/InodeWriteTest.h"

namespace {

constexpr int LogGroup = 0;
// Where the allocation open writes its messages: the console's errors.
constexpr int ConsoleErr = 2;

enum class Change { Write, Flag, Missed, MetanodeFlag, Steal, TestSteal };

struct Scenario {
  const char* name;
  Change change;
};

constexpr Scenario Scenarios[] = {
    {"write", Change::Write},
    {"flag", Change::Flag},
    {"missed", Change::Missed},
    {"mflag", Change::MetanodeFlag},
    {"steal", Change::Steal},
    {"teststeal", Change::TestSteal},
};

class Harness {
 public:
  Harness(StripeGroup* sg, OpenFile* f, const Scenario& sc, uint32_t mask)
      : sg_(sg), f_(f), m_(f->metadata), sc_(sc), mask_(mask), cuts_(sg) {}

  void run() {
    const Errno rc = prepare();
    if (rc != E_OK) {
      dprintf("crash %s: err %d\n", sc_.name, rc);
      return;
    }
    cuts_.cutAll([this](const CrashWrite& w) { return bracketed() || !isRecord(w); },
                 [this](int k, bool torn) { cut(k, torn); });
    dprintf("crash %s: writes %d cuts %d torn %d before %d after %d differ %d faults %d\n", sc_.name,
            cuts_.count(), cuts_.count() + 1, cuts_.torn(), nBefore_, nAfter_, nDiffer_, cuts_.faults());
    cuts_.printFaults();
  }

 private:
  // A forced flag of a log wrap, and the metanode's force for another
  // node, spool no begin record.
  bool bracketed() const { return sc_.change != Change::Missed && sc_.change != Change::MetanodeFlag; }
  int inodeSize() const { return sg_->sgDesc.inodeSize; }

  bool isRecord(const CrashWrite& w) const {
    for (const CrashPlace& p : record_)
      if (p.holds(w)) return true;
    return false;
  }

  bool ours(const CrashWrite& w) const {
    if (isRecord(w)) return true;
    for (const std::vector<CrashPlace>* places : {&log_, &map_})
      for (const CrashPlace& p : *places)
        if (p.holds(w)) return true;
    return false;
  }

  // Every replica of the map file's blocks laid back on each restore, as
  // they are before the change: the change's segment writes are cut with
  // the rest, and what a replay writes there goes with the cut.
  bool holdMap(SGAllocMap* map) {
    LLOpenFile* file = map->allocMapFile;
    if (file == nullptr || file->dataBytesPerFileBlock <= 0 || file->sectorsPerFileBlock <= 0) return false;
    const int64_t blocks = file->fileSize() / file->dataBytesPerFileBlock;
    for (int64_t b = 0; b < blocks; b++) {
      RepDiskAddr rda;
      if (file->getBlockAddr(b, &rda, GbaMayWait) != E_OK) return false;
      for (int k = 0; k < rda.nReplicas; k++) {
        map_.push_back(cuts_.placeOf(rda.addrs[k], file->sectorsPerFileBlock));
        const CrashPlace& p = map_.back();
        if (!cuts_.hold(p.slot, p.first, size_t(p.end - p.first))) return false;
      }
    }
    return true;
  }

  // The record of each replica; false when one cannot be read.
  bool readRecords(std::string out[MAX_REPLICAS]) const {
    for (size_t r = 0; r < record_.size(); r++) {
      std::string s(size_t(record_[r].end - record_[r].first), '\0');
      if (!cuts_.get(record_[r].slot, record_[r].first, s.data(), s.size())) return false;
      out[r] = s.substr(0, size_t(inodeSize()));
    }
    return true;
  }

  Errno change() {
    switch (sc_.change) {
      case Change::Write:
        m_.inode.mtime.seconds++;
        m_.setInodeDirtyAndVerify(0);
        return m_.writeInode(nullptr, 0);
      case Change::Flag:
        return m_.forceInodeFlags(mask_, 0, 1);
      case Change::Missed:
        return m_.logMissingUpdate(mask_, 1);
      case Change::MetanodeFlag:
        return m_.forceInodeFlags(mask_, 1, 0);
      case Change::Steal:
      case Change::TestSteal: {
        if (!f_->cached) return E_ALREADY;
        m_.inode.mtime.seconds++;
        m_.setInodeDirtyAndVerify(0);
        if (sc_.change == Change::TestSteal)
          return StealOpenFileForTest(sg_, FileUID{0, f_->getInodeNum(), 0}, false);
        return RemoveOpenFile(f_, IS_STEAL);
      }
    }
    return E_INVAL;
  }

  Errno prepare() {
    if (sg_->lfP != nullptr) return E_BUSY;
    logAddr_ = inodeTestLogAddr(sg_);
    if (logAddr_.nReplicas == 0) return E_NODEV;
    if (Errno rc = m_.writeInode(nullptr, 0)) return rc;
    const LLCachedRecAddr& rec = f_->inodeRec;
    for (int r = 0; r < rec.recDA.nReplicas && r < MAX_REPLICAS; r++) {
      record_.push_back(cuts_.placeOf(rec.recDA.addrs[r], rec.nSectors));
      const CrashPlace& p = record_.back();
      if (!cuts_.hold(p.slot, p.first, size_t(p.end - p.first))) return E_IO;
    }
    if (!readRecords(old_)) return E_IO;
    LogFile* lf = nullptr;
    Errno rc = openInodeTestLog(sg_, &lf);
    if (rc == E_OK && !cuts_.holdLog(*lf, &log_)) rc = E_IO;
    // The log is the block allocation map's too, as an open file system's
    // is: a block the change frees is logged, and replay frees it on disk.
    // A map that logs elsewhere is left as it is.
    SGAllocMap* map = rc == E_OK ? SGAllocMap::of(sg_) : nullptr;
    if (map != nullptr && map->lfP != nullptr) map = nullptr;
    if (map != nullptr && !holdMap(map)) rc = E_IO;
    if (rc != E_OK) map = nullptr;
    if (map != nullptr) __atomic_store_n(&map->lfP, lf, __ATOMIC_RELEASE);
    if (rc == E_OK) {
      cuts_.start();
      const int from = cuts_.mark();
      rc = change();
      // The segments the change dirtied are written within the cuts:
      // nothing of the map may wait for the log once it goes.
      if (map != nullptr) {
        const Errno flushed = map->flush();
        if (rc == E_OK) rc = flushed;
      }
      const int to = cuts_.mark();
      cuts_.stop();
      if (rc == E_OK) cuts_.collect(from, to, [this](const CrashWrite& w) { return ours(w); });
    }
    if (map != nullptr) __atomic_store_n(&map->lfP, static_cast<LogFile*>(nullptr), __ATOMIC_RELEASE);
    const Errno closed = closeInodeTestLog(sg_, m_, lf);
    if (rc == E_OK) rc = closed;
    if (rc != E_OK) return rc;
    if (!readRecords(new_)) return E_IO;
    for (int i = 0; i < cuts_.count(); i++)
      if (isRecord(cuts_.write(i))) lastRecordWrite_ = i;
    return E_OK;
  }

  void cut(int k, bool torn) {
    if (!cuts_.replayCut(k, torn, LogGroup, logAddr_)) return;
    std::string got[MAX_REPLICAS];
    if (!readRecords(got)) {
      cuts_.fault(k, torn, "read");
      return;
    }
    const bool landed = k > lastRecordWrite_;
    const uint8_t bits = uint8_t(FileMetadata::maskToFlags(mask_));
    int nNew = 0;
    for (size_t r = 0; r < record_.size(); r++) {
      const std::string at = "replica " + std::to_string(r);
      const bool isNew = got[r] == new_[r];
      if (!isNew && got[r] != old_[r]) {
        cuts_.fault(k, torn, at + " neither before nor after");
        return;
      }
      const auto* h = reinterpret_cast<const InodeHeaderRec*>(got[r].data());
      if (Inode::validateInode(h, inodeSize()) != E_OK) {
        cuts_.fault(k, torn, at + " checksum");
        return;
      }
      if (const std::string named = freeNamed(got[r]); !named.empty()) {
        cuts_.fault(k, torn, at + " names " + named);
        return;
      }
      if (landed && (!isNew || (h->flags() & bits) != bits)) {
        cuts_.fault(k, torn, at + " without the change after its writes");
        return;
      }
      nNew += isNew;
    }
    const bool differ = nNew != 0 && nNew != int(record_.size());
    if (differ && bracketed()) {
      cuts_.fault(k, torn, "replicas differ");
      return;
    }
    if (differ)
      nDiffer_++;
    else if (nNew != 0)
      nAfter_++;
    else
      nBefore_++;
  }

  // The subblocks the block of pointer entry i of the inode h holds: a
  // direct file's data block its full or last block's, an indirect block
  // its own.
  int subblocksOf(const InodeHeaderRec* h, int i) const {
    const StripeGroupDesc& d = sg_->sgDesc;
    if (h->indirectionLevel() != INDIRECTION_DIRECT) return d.indirectBlockSize / d.subblockSize;
    const int replicas = h->maxDataReplicas > 0 ? h->maxDataReplicas : 1;
    if (i / replicas < h->nFullBlocks.geti()) return d.subblocksPerFullBlock;
    return h->lastBlockSubblocks > 0 ? h->lastBlockSubblocks : 1;
  }

  // Empty when subblocks [first, first + n) of disk number disk are in use
  // on every replica of every map record with bits of the disk in region;
  // else what is not.
  std::string freeInMap(SGAllocMap* map, uint32_t region, int disk, int64_t first, int n) const {
    const StripeGroupDesc& d = sg_->sgDesc;
    const SGDiskData& dd = *d.diskDataPP[disk - 1];
    for (int seg = 0; seg < d.nSegmentsPerRegion; seg++) {
      if (!hasAllocInfoForDisk(d, disk - 1, seg)) continue;
      const int len = calcActiveSegmentLen(d, seg);
      LLCachedRecAddr at;
      const Errno rc = map->allocMapFile->setCachedRecAddr(int32_t(allocSegRecord(d, region, seg)), len, 0, &at);
      const RepDiskAddr rda = at.recDA;
      const int nSectors = at.nSectors;
      at.setToNULL();
      if (rc != E_OK || rda.nReplicas < 1) return "with no map record (err " + std::to_string(rc) + ")";
      for (int k = 0; k < rda.nReplicas; k++) {
        const CrashPlace p = cuts_.placeOf(rda.addrs[k], nSectors);
        std::string bytes(size_t(p.end - p.first), '\0');
        const AllocValidation v{&d, len, seg};
        if (!cuts_.get(p.slot, p.first, bytes.data(), bytes.size()) || int(bytes.size()) < len ||
            validateAlloc(bytes.data(), len, &v) != E_OK)
          return "with an unsound map record";
        const auto* area = reinterpret_cast<const SuballocData*>(bytes.data());
        for (int64_t s = first; s < first + n; s++) {
          int free = 1;
          if (dd.suballoc.testSubblock(int(s), area, &free) != E_OK || free != 0) return "free";
        }
      }
    }
    return "";
  }

  // "disk D sector S ..." for the first block the record names that the
  // map on the disks does not hold in use; empty when there is none.
  std::string freeNamed(const std::string& rec) const {
    const StripeGroupDesc& d = sg_->sgDesc;
    const auto* h = reinterpret_cast<const InodeHeaderRec*>(rec.data());
    // A device's or a deleted inode's entries name no blocks.
    if (h->indirectionLevel() < INDIRECTION_DIRECT) return "";
    DiskAddrContainer c;
    c.initInode(const_cast<char*>(rec.data()), inodeSize(), d.diskAddrSize);
    const int n = Inode::pointerEntries(inodeSize(), d.diskAddrSize);
    SGAllocMap* map = nullptr;
    for (int i = 0; i < n; i++) {
      const DiskAddr96 a = c[i];
      if (a.isNull() || a.isDitto() || a.isBroken()) continue;
      const int disk = a.getDiskNum();
      const std::string at = "disk " + std::to_string(disk) + " sector " + std::to_string(a.getSector());
      if (disk < 1 || disk > d.nDiskDataItems || d.diskDataPP[disk - 1] == nullptr) return at + " on no disk";
      if (int64_t(a.getSector()) >= d.diskDataPP[disk - 1]->nSectors) return at + " beyond its disk";
      if (map == nullptr) {
        const Errno rc = openForAllocation(sg_, ConsoleErr);
        map = rc == E_OK ? SGAllocMap::of(sg_) : nullptr;
        if (map == nullptr || map->allocMapFile == nullptr) return at + " with no map (err " + std::to_string(rc) + ")";
      }
      uint32_t region = 0;
      int64_t first = 0;
      diskSector2AllocSubblk(int64_t(a.getSector()), disk, d, &region, &first);
      if (region >= uint32_t(d.nAllocRegions)) return at + " beyond the map";
      if (const std::string why = freeInMap(map, region, disk, first, subblocksOf(h, i)); !why.empty())
        return at + " " + why;
    }
    return "";
  }

  StripeGroup* sg_;
  OpenFile* f_;
  FileMetadata& m_;
  const Scenario& sc_;
  uint32_t mask_;
  CrashCuts cuts_;
  RepDiskAddr logAddr_;
  std::vector<CrashPlace> record_;
  std::vector<CrashPlace> log_;
  std::vector<CrashPlace> map_;
  std::string old_[MAX_REPLICAS], new_[MAX_REPLICAS];
  int lastRecordWrite_ = -1;
  int nBefore_ = 0, nAfter_ = 0, nDiffer_ = 0;
};

}  // namespace

bool runInodeWriteCrash(StripeGroup* sg, OpenFile* f, const char* what, uint32_t mask) {
  for (const Scenario& sc : Scenarios) {
    if (strcmp(sc.name, what) != 0) continue;
    Harness(sg, f, sc, mask).run();
    return true;
  }
  return false;
}
