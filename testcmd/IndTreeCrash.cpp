// "indtree sgname inode space D S crash WHAT": one change of a user file's
// indirect tree, every pointer of two replicas, run on the metanode under
// log group 0 and cut by a crash after every disk write (CrashCuts), the
// log replayed after each cut and the tree walked on the disks.
//
// The file before the change is built and written without the log; the
// change then runs with the log installed, and the log, the indirect
// blocks it dirtied and the inode are written as a sync writes them (the
// blocks' loggers force the log first):
//   leaf1    a leaf made under the inode of a level-2 file
//   leaf2    a leaf made under a level-2 node of a level-3 file
//   raise    the level of a level-1 file with four pointers raised
//   update   a pointer in the inode of a level-1 file replaced
//   update2  a pointer in a leaf replaced
//   batch    eight pointers of one leaf set in one batch, one replaced
//   double   two pointers in two leaves changed together: one to a new
//            block, the other to the first's old block; the second's old
//            block freed
//   destroy  a level-2 file of two leaves destroyed, the free helpers
//            running: each leaf unlinked from the inode, the log forced,
//            the leaf freed with its data; then the inode deleted under
//            its record
//   repair   a level-2 file of two leaves repaired off a disk being
//            emptied (FileMetadata::repairFile): each leaf's second
//            replica moved to a new one on another disk, the parent's
//            pointer changed under the log, the old replica freed behind
//            the log
//   repair2  the same for a level-3 file: its leaves moved, then the
//            level-2 nodes above them
//
// After every cut the tree walks: the inode's checksum holds, every
// replica of every indirect block it names passes the read checks (no
// 214) and the replicas are equal; every indirect pointer names a block
// the command's scratch allocator gave out, every data pointer a block the
// harness gave the file and has not freed. A free counts from the moment
// the allocator may reuse the block: at once when the freeing record is
// forced already, else once the log is forced past it. nFullBlocks counts
// the data pointers' replicas and the size ends at the last block. The
// tree is the one before the change or the one after it, nothing between;
// once after it stays after, and it is after when every write landed. A
// destruction goes by steps, each logged whole: between before and after
// the tree is the one before without its first leaves and their data
// (nFullBlocks still the file's until the inode is deleted), fewer leaves
// with each cut. A repair moves block by block: between before and after
// every indirect block is at its old address or at its whole new one, no
// replica is named twice, and a block once found moved stays moved.
//
// One line "crash WHAT: writes W cuts C torn T before B between N after A
// faults F",
// then a line per fault (the first few).

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "disk/Buffer.h"
#include "fs/IndirectBlockFormat.h"
#include "fs/inodcksm.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "openfile/FSOperation.h"
#include "inode/filedata/FileRepair.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/BufBlockTest.h"
#include "testcmd/CrashCuts.h"
#include "testcmd/IndTreeTest.h"
#include "testcmd/InodeWriteTest.h"

namespace {

constexpr int LogGroup = 0;
constexpr int Replicas = 2;
// The data blocks the harness gives the file: disk 1 and 2 from here on,
// one full block apart. They are named, never written.
constexpr int64_t DataSector = 4000;
// More indirect blocks than any change here makes.
constexpr int64_t MaxNewBlocks = 16;

enum class Change { Leaf1, Leaf2, Raise, Update, Update2, Batch, Double, Destroy, Repair, Repair2 };

struct Scenario {
  const char* name;
  Change change;
};

constexpr Scenario Scenarios[] = {
    {"leaf1", Change::Leaf1},   {"leaf2", Change::Leaf2}, {"raise", Change::Raise},
    {"update", Change::Update}, {"update2", Change::Update2}, {"batch", Change::Batch},
    {"double", Change::Double}, {"destroy", Change::Destroy}, {"repair", Change::Repair},
    {"repair2", Change::Repair2},
};

bool isRepair(Change c) { return c == Change::Repair || c == Change::Repair2; }

// Replicas the two addresses have in common.
bool shareReplica(const RepDiskAddr& a, const RepDiskAddr& b) {
  for (int i = 0; i < a.nReplicas && i < MAX_REPLICAS; i++)
    for (int j = 0; j < b.nReplicas && j < MAX_REPLICAS; j++)
      if (a.addrs[i] == b.addrs[j]) return true;
  return false;
}

// An indirect block the tree names.
struct Node {
  int level;
  int64_t index;
  RepDiskAddr addr;
  bool operator==(const Node&) const = default;
};

struct DataPtr {
  int64_t block;
  RepDiskAddr addr;
  bool operator==(const DataPtr&) const = default;
};

// The tree as a walk of the disks finds it.
struct Tree {
  bool deleted = false;
  int level = 0;
  int64_t size = 0, full = 0;
  std::vector<Node> nodes;
  std::vector<DataPtr> data;
  bool operator==(const Tree&) const = default;
};

// A block given to the file; freed once the allocator may reuse it,
// counted in writes of the change (INT_MAX: not freed).
struct Given {
  RepDiskAddr addr;
  int64_t freeLsn = -1;
  int freedAt = INT_MAX;
};

class Harness {
 public:
  Harness(StripeGroup* sg, LLOpenFile* ifile, OpenFile* f, uint32_t ino, IndTreeSpace* space, const Scenario& sc)
      : sg_(sg), ifile_(ifile), f_(f), m_(f->metadata), ino_(ino), space_(space), sc_(sc), cuts_(sg) {}

  void run() {
    space_->onFree = [this](const fsDiskAddr& a, int64_t lsn) { freed(a, lsn); };
    const Errno rc = prepare();
    space_->onFree = nullptr;
    if (rc != E_OK) {
      // A change cut short leaves nothing of it in the log.
      if (logLeft_) recoverLog(sg_, LogGroup, logAddr_);
      dprintf("crash %s: err %d\n", sc_.name, rc);
      return;
    }
    cuts_.cutAll([](const CrashWrite&) { return true; }, [this](int k, bool torn) { cut(k, torn); });
    dprintf("crash %s: writes %d cuts %d torn %d before %d between %d after %d faults %d\n", sc_.name,
            cuts_.count(), cuts_.count() + 1, cuts_.torn(), nBefore_, nBetween_, nAfter_, cuts_.faults());
    cuts_.printFaults();
  }

 private:
  const StripeGroupDesc& desc() const { return sg_->sgDesc; }
  int width() const { return desc().diskAddrSize; }
  int indSectors() const { return desc().indirectBlockSize / desc().sectorSize; }
  int64_t blockBytes() const { return desc().fullBlockSize; }
  IndGeometry geometry(int level) const {
    return IndGeometry::of(level, Inode::pointerEntries(desc().inodeSize, width()),
                           indBlockEntries(desc().indirectBlockSize, width()), Replicas, Replicas);
  }

  // Data block i the harness gives the file.
  fsDiskAddr data(int i) {
    fsDiskAddr a;
    const int64_t at = DataSector + int64_t(i) * (blockBytes() / desc().sectorSize);
    for (int k = 0; k < Replicas; k++) a.append(DiskAddr96::make(uint32_t(1 + k), uint64_t(at)));
    a.nSubblocks = uint8_t(m_.subblocksPerFileBlock);
    bool known = false;
    for (const Given& g : given_) known = known || g.addr.compAddr(a);
    if (!known) given_.push_back(Given{a});
    return a;
  }

  // The file's size reaches block b.
  void reach(int64_t b) {
    AVPHolder h;
    if (b > m_.lastDataBlock) m_.lastDataBlock = b;
    if ((b + 1) * blockBytes() > m_.inode.fileSize) m_.inode.fileSize = (b + 1) * blockBytes();
  }

  Errno update(int64_t b, int i) {
    reach(b);
    return m_.updateDataBlockDiskAddr(b, nullptr, data(i), 0, nullptr);
  }

  // The path to block b made, its pointer left as it is.
  Errno leaf(int64_t b) {
    if (Errno rc = m_.intendModifyIndirect(b, 0)) return rc;
    indBlockDesc* d = nullptr;
    if (Errno rc = m_.accessIndirectBlock(b, FileMetadata::AIB_VALID | FileMetadata::AIB_CREATE, &d)) return rc;
    m_.releaseIndirectBlock(d);
    return E_OK;
  }

  Errno batch(int64_t b, int n, int i) {
    std::vector<IndirectUpdate> u(static_cast<size_t>(n));
    std::vector<IndirectUpdate*> p;
    for (int k = 0; k < n; k++) {
      u[size_t(k)].blockNum = b + k;
      u[size_t(k)].newDiskAddr = data(i + k);
      p.push_back(&u[size_t(k)]);
    }
    reach(b + n - 1);
    int next = 0;
    const Errno rc = m_.updateDataBlockDiskAddrBatch(p.data(), &next, n - 1);
    // One leaf, one record: a batch cut short is not this change.
    return rc != E_OK ? rc : next == n ? Errno(E_OK) : Errno(E_FBIG);
  }

  Errno current(int64_t b, fsDiskAddr* out) {
    unsigned resolve = 0;
    return m_.retrieveDataBlockDiskAddr(b, &resolve, out, nullptr, 0);
  }

  // Block 1 to a new block, block F + 1 to block 1's old one: block F +
  // 1's old block leaves the file.
  Errno moveDouble(int64_t f) {
    fsDiskAddr old1, old2;
    if (Errno rc = current(1, &old1)) return rc;
    if (Errno rc = current(f + 1, &old2)) return rc;
    int64_t lsn = 0;
    return m_.doubleUpdateDiskAddr(f_, 1, old1, data(9), f_, f + 1, old2, old1, &lsn);
  }

  // The file before the change, from level 1 grown to the level the
  // change needs.
  Errno build() {
    const int64_t F = geometry(2).dataBlocksPerIndirectBlock;
    const int64_t I = geometry(2).indPtrsPerInode;
    switch (sc_.change) {
      case Change::Raise:
        for (int b = 0; b < 4; b++)
          if (Errno rc = update(b, b)) return rc;
        return E_OK;
      case Change::Update:
        return update(0, 0);
      case Change::Leaf2:
      case Change::Repair2:
        if (Errno rc = update(I * F, 2)) return rc;
        [[fallthrough]];
      case Change::Leaf1:
      case Change::Repair:
      case Change::Destroy:
      case Change::Update2:
      case Change::Batch:
      case Change::Double:
        if (Errno rc = update(0, 0)) return rc;
        if (Errno rc = update(1, 1)) return rc;
        if (Errno rc = update(F + 1, 3)) return rc;
        if (isRepair(sc_.change)) exposed();
        return E_OK;
    }
    return E_INVAL;
  }

  Errno change() {
    const int64_t F = geometry(2).dataBlocksPerIndirectBlock;
    const int64_t I = geometry(2).indPtrsPerInode;
    switch (sc_.change) {
      case Change::Leaf1:
        return leaf(2 * F);
      case Change::Leaf2:
        return leaf((I + 1) * F);
      case Change::Raise: {
        // As a block access raises it.
        m_.acquireIndAccessFlag();
        const Errno rc = m_.increaseIndirectionLevel();
        m_.releaseIndAccessFlag();
        return rc;
      }
      case Change::Update:
        return update(0, 8);
      case Change::Update2:
        return update(F + 1, 8);
      case Change::Batch:
        return batch(F, 8, 10);
      case Change::Double:
        return moveDouble(F);
      case Change::Destroy: {
        // With the free helpers running the log is forced before each
        // leaf's blocks go: the steps reach the disk one by one.
        const auto saved = fileDestroyCalls.deallocHelpersRunning;
        fileDestroyCalls.deallocHelpersRunning = [](StripeGroup*) { return true; };
        const Errno rc = m_.destroyFile();
        fileDestroyCalls.deallocHelpersRunning = saved;
        return rc;
      }
      case Change::Repair:
      case Change::Repair2:
        return repair();
    }
    return E_INVAL;
  }

  // The file marked as having blocks on disks that may not hold them, as
  // a disk's emptying marks it.
  void exposed() {
    ThMutexHolder h(&f_->objMutex);
    m_.inode.blockCodeFlags |= uint8_t(FileMetadata::maskToFlags(InodeMaskExposed));
    m_.assignedInodeFlags |= InodeMaskExposed;
    m_.committedInodeFlags |= InodeMaskExposed;
  }

  // The file repaired with its inode lock in xw as a repair step holds it,
  // the disk of every indirect block's second replica being emptied
  // meanwhile: each block's replica there moves.
  Errno repair() {
    const int slot = int(space_->disk);  // disk D + 1
    SGDiskData* r = slot < desc().nDiskDataItems && slot < SGDescMaxDisks ? desc().diskDataPP[slot] : nullptr;
    if (r == nullptr) return E_NODEV;
    {
      ThMutexHolder h(&f_->objMutex);
      if (Errno rc = f_->inodeLk.modify_lock_vorle(f_, lmNL, lmXW, 0)) return rc;
      f_->holdCount++;
    }
    m_.dataBytesPerFileBlock = int(blockBytes());
    m_.log2DataBytesPerFileBlock = int16_t(__builtin_ctz(unsigned(blockBytes())));
    const int status = r->status;
    r->status = DiskBeingEmptied;
    FSOperation op;
    op.fsOfP = f_;
    op.fileLockMode = lmXW;
    unsigned flagsOK = 1;
    const Errno rc = m_.repairFile(RPR_MIGRATE, &op, &flagsOK, nullptr);
    r->status = status;
    {
      ThMutexHolder h(&f_->objMutex);
      f_->inodeLk.unlock_vorle_m(f_, op.fileLockMode);
      op.fsOfP = nullptr;
      op.fileLockMode = lmNL;
    }
    // The data blocks the repair looked at leave the cache: the harness
    // names them, never writes them.
    dropTestBlocks(f_);
    return rc;
  }

  // A block leaves the file: the allocator may reuse it once lsn is forced.
  // lsn 0: at once; -1: behind the log's last record.
  void freed(const fsDiskAddr& a, int64_t lsn) {
    if (lsn == -1) lsn = sg_->lfP != nullptr ? sg_->lfP->getLastLsn() : 0;
    Given* g = nullptr;
    for (Given& x : given_)
      if (x.addr.compAddr(a)) g = &x;
    // A repair frees the replicas of a block it moved off, not the block.
    bool twice = false;
    for (const Given& x : given_) twice = twice || (&x != g && x.freeLsn >= 0 && shareReplica(x.addr, a));
    if (g == nullptr && !twice && allocatedIndirect(a)) g = &given_.emplace_back(Given{a});
    if (g == nullptr || g->freeLsn >= 0 || twice) {
      freedUnknown_++;
      return;
    }
    g->freeLsn = lsn;
    settleFrees();
  }
  // The frees whose LSN the log has reached count from now on.
  void settleFrees() {
    const int64_t forced = forcedLsn();
    for (Given& g : given_)
      if (g.freeLsn >= 0 && g.freedAt == INT_MAX && g.freeLsn <= forced) g.freedAt = writesSoFar();
  }
  int64_t forcedLsn() {
    LogFile* lf = sg_->lfP;
    return lf != nullptr ? lf->getForceLsn() : INT64_MAX;
  }
  // Writes of the change so far, once collected: recorded ones, counted
  // as collect keeps them.
  int writesSoFar() {
    if (!recording_) return 0;
    const int to = cuts_.mark();
    cuts_.collect(collected_, to, [this](const CrashWrite& w) { return ours(w); });
    collected_ = to;
    return cuts_.count();
  }

  bool ours(const CrashWrite& w) const {
    for (const CrashPlace& p : places_)
      if (p.holds(w)) return true;
    return false;
  }

  // The log forced, the dirty indirect blocks written, then the inode.
  Errno sync() {
    if (LogFile* lf = sg_->lfP) {
      const int64_t last = lf->getLastLsn();
      {
        ThMutexHolder h(&lf->mutex);
        if (Errno rc = lf->forceHaveLock(last)) return rc;
      }
      settleFrees();
    }
    for (IndBlockLink* l = m_.indBlockList.nextIndBlockP; l != &m_.indBlockList; l = l->nextIndBlockP) {
      indBlockDesc* d = descOfLink(l);
      if (d == m_.pseudoIbdP || !d->assignedIndDA.isALLOC() || (d->indDirty.load() & 1) == 0) continue;
      if (Errno rc = m_.writeIndirect(d, 0)) return rc;
      if (d->indDirty.fetch_and(~1u) & 1) m_.dirtyIndBufs.fetch_sub(1);
    }
    return m_.writeInode(nullptr, 0);
  }

  Errno prepare() {
    if (sg_->lfP != nullptr) return E_BUSY;
    if (space_->disk == 0) return E_NOSPC;
    logAddr_ = inodeTestLogAddr(sg_);
    if (logAddr_.nReplicas == 0) return E_NODEV;
    if (Errno rc = initIndTreeFile(sg_, ifile_, f_, ino_, 1, Replicas)) return rc;
    if (Errno rc = build()) return rc;
    if (Errno rc = sync()) return rc;
    std::string why;
    if (!walk(&before_, &why)) {
      dprintf("crash %s: before the change: %s\n", sc_.name, why.c_str());
      return E_METADATA;
    }
    const LLCachedRecAddr& rec = f_->inodeRec;
    for (int r = 0; r < rec.recDA.nReplicas && r < MAX_REPLICAS; r++)
      inode_.push_back(cuts_.placeOf(rec.recDA.addrs[r], rec.nSectors));
    places_ = inode_;
    const int64_t blocksBefore = (space_->next - space_->first) / indSectors();
    // The blocks the change takes from the scratch space are its own: on
    // every disk, where a repair places a replica.
    for (int k = 0; k < desc().nDiskDataItems && k < SGDescMaxDisks; k++)
      places_.push_back(cuts_.placeOf(DiskAddr96::make(uint32_t(k + 1), uint64_t(space_->first)),
                                      space_->next - space_->first + MaxNewBlocks * indSectors()));
    LogFile* lf = nullptr;
    Errno rc = openInodeTestLog(sg_, &lf);
    if (rc == E_OK && !cuts_.holdLog(*lf, &places_)) rc = E_IO;
    if (rc == E_OK) {
      cuts_.start();
      collected_ = cuts_.mark();
      recording_ = true;
      rc = change();
      if (rc == E_OK) rc = sync();
      writesSoFar();
      recording_ = false;
      cuts_.stop();
    }
    forgetIndTreeUpdates(m_);
    const Errno closed = closeInodeTestLog(sg_, m_, lf);
    logLeft_ = closed == E_OK;
    if (rc == E_OK) rc = closed;
    if (rc != E_OK) return rc;
    if (freedUnknown_ != 0) {
      dprintf("crash %s: %d frees of blocks the file did not hold\n", sc_.name, freedUnknown_);
      return E_INVAL;
    }
    if (!walk(&after_, &why)) {
      dprintf("crash %s: after the change: %s\n", sc_.name, why.c_str());
      return E_METADATA;
    }
    if (space_->next - space_->first > (MaxNewBlocks + blocksBefore) * indSectors()) return E_FBIG;
    if (after_ == before_) {
      dprintf("crash %s: the change changed nothing on disk\n", sc_.name);
      return E_INVAL;
    }
    return E_OK;
  }

  // Replay copies one replica of a record over the others.
  bool inodeReplicasEqual() const {
    std::string first;
    for (size_t r = 0; r < inode_.size(); r++) {
      std::string s(size_t(desc().inodeSize), '\0');
      if (!cuts_.get(inode_[r].slot, inode_[r].first, s.data(), s.size())) return false;
      if (r == 0) first = s;
      else if (s != first) return false;
    }
    return true;
  }

  // Whether a replica of a is freed at cut k.
  bool freedAt(const RepDiskAddr& a, int k) const {
    for (const Given& g : given_)
      if (shareReplica(g.addr, a) && k >= g.freedAt) return true;
    return false;
  }
  // Each replica of a the scratch space's: replica k on its disk + k (of a
  // part of a block, on any of them), or one a replica repair was given.
  bool allocatedIndirect(const RepDiskAddr& a) const {
    if (a.nReplicas < 1 || a.nReplicas > Replicas) return false;
    for (int k = 0; k < a.nReplicas; k++) {
      const DiskAddr96& x = a.addrs[k];
      const int64_t s = int64_t(x.getSector());
      const int disk = x.getDiskNum() - int(space_->disk);
      bool repaired = false;
      for (const DiskAddr96& y : space_->replicas) repaired = repaired || y == x;
      const bool onItsDisk = a.nReplicas == Replicas ? disk == k : disk >= 0 && disk < Replicas;
      const bool inRange = s >= space_->first && s < space_->next && (s - space_->first) % indSectors() == 0;
      if (!repaired && !(onItsDisk && inRange)) return false;
    }
    return true;
  }

  // A data block the file holds at cut k.
  bool allocatedData(const RepDiskAddr& a, int k) const {
    for (const Given& g : given_)
      if (g.addr.compAddr(a)) return k < g.freedAt;
    return false;
  }

  // Reads every replica of the block a pointer names, checks it as a read
  // of the tree does, and walks its pointers.
  bool walkNode(const Node& n, const IndGeometry& g, uint32_t generation, Tree* t, std::string* why, int depth) {
    const std::string at = "node " + std::to_string(n.level) + ":" + std::to_string(n.index);
    std::string first;
    for (int r = 0; r < n.addr.nReplicas; r++) {
      std::unique_ptr<Buffer> buf(Buffer::newBuffer(desc().indirectBlockSize, BufIndBlock));
      if (buf == nullptr) return *why = "no memory", false;
      RepDiskAddr one;
      one.append(n.addr.addrs[r]);
      IndBlockCheck check{ino_, generation, n.index, n.level};
      const Errno rc = sg_->readRepDA(one, indSectors(), buf.get(), 0, ValidateIndirectBlock, &check);
      if (rc != E_OK) return *why = at + " replica " + std::to_string(r) + ": err " + std::to_string(rc), false;
      const std::string bytes(buf->getDataP(), size_t(desc().indirectBlockSize));
      if (r == 0) first = bytes;
      else if (bytes != first) return *why = at + ": replicas differ", false;
    }
    return walkArea(first.data() + IndirectBlockHeaderLen, n.level, n.index, g, generation, t, why, depth + 1);
  }

  bool walkArea(const char* area, int level, int64_t index, const IndGeometry& g, uint32_t generation, Tree* t,
                std::string* why, int depth) {
    if (depth > INDIRECTION_INDIRECT_MAX) return *why = "tree too deep", false;
    const int n = g.indFanout(level);
    for (int i = 0; i < n; i++) {
      RepDiskAddr a;
      a.getFromArray(area, i, Replicas, width());
      if (a.isNULL()) continue;
      const int64_t child = index * n + i;
      if (!a.isALLOC())
        return *why = "level " + std::to_string(level) + " pointer " + std::to_string(child) + " not an address",
               false;
      if (level == INDLEV_LEAF) {
        t->data.push_back(DataPtr{child, a});
        t->full += a.nReplicas;
        continue;
      }
      t->nodes.push_back(Node{level - 1, child, a});
      if (!walkNode(t->nodes.back(), g, generation, t, why, depth)) return false;
    }
    return true;
  }

  // The tree as the disks hold it; false with why when it cannot be
  // walked or its counts do not match its pointers.
  bool walk(Tree* t, std::string* why) {
    *t = Tree{};
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(desc().inodeSize, BufInode));
    if (buf == nullptr) return *why = "no memory", false;
    if (Errno rc = ifile_->readInodeRecord(int32_t(ino_), buf.get(), 0, 0, nullptr))
      return *why = "inode: err " + std::to_string(rc), false;
    const auto* h = reinterpret_cast<const InodeHeaderRec*>(buf->getDataP());
    if (Inode::validateInode(h, desc().inodeSize) != E_OK) return *why = "inode checksum", false;
    t->level = h->indirectionLevel();
    t->size = int64_t(h->fileSize.geti());
    const int64_t full = int64_t(h->nFullBlocks.geti());
    if (h->status() == InodeDeleted) {
      t->deleted = true;
      t->full = full;
      if (t->size != 0 || full != 0) return *why = "a deleted inode with blocks", false;
      return true;
    }
    if (t->level < INDIRECTION_DIRECT || t->level > INDIRECTION_INDIRECT_MAX)
      return *why = "level " + std::to_string(t->level), false;
    uint32_t generation;
    memcpy(&generation, h->generation.b, sizeof generation);
    const IndGeometry g = geometry(t->level);
    if (!walkArea(Inode::getVar(buf->getDataP(), width()), t->level, 0, g, generation, t, why, 0)) return false;
    if (sc_.change == Change::Destroy && !(*t == before_)) {
      // Partly destroyed: the counts are the file's until it is deleted.
      t->full = full;
      return true;
    }
    if (t->full != full)
      return *why = "nFullBlocks " + std::to_string(full) + ", pointers give " + std::to_string(t->full), false;
    const int64_t end = t->data.empty() ? 0 : (t->data.back().block + 1) * blockBytes();
    if (t->size != end) return *why = "size " + std::to_string(t->size) + ", pointers give " + std::to_string(end), false;
    return true;
  }

  void cut(int k, bool torn) {
    if (!cuts_.replayCut(k, torn, LogGroup, logAddr_)) return;
    if (!inodeReplicasEqual()) {
      cuts_.fault(k, torn, "inode replicas differ");
      return;
    }
    Tree t;
    std::string why;
    if (!walk(&t, &why)) {
      cuts_.fault(k, torn, why);
      return;
    }
    for (size_t i = 0; i < t.nodes.size(); i++) {
      const Node& n = t.nodes[i];
      const std::string at = "node " + std::to_string(n.level) + ":" + std::to_string(n.index);
      if (n.addr.nReplicas != Replicas || !allocatedIndirect(n.addr)) {
        cuts_.fault(k, torn, at + " outside the allocated space");
        return;
      }
      if (freedAt(n.addr, k)) {
        cuts_.fault(k, torn, at + " names a freed block");
        return;
      }
      for (size_t j = 0; j < i; j++)
        if (shareReplica(t.nodes[j].addr, n.addr)) {
          cuts_.fault(k, torn, at + " named twice");
          return;
        }
    }
    for (const DataPtr& d : t.data)
      if (!allocatedData(d.addr, k)) {
        cuts_.fault(k, torn, "block " + std::to_string(d.block) + " names a block the file does not hold");
        return;
      }
    const bool isAfter = t == after_;
    const int step = isAfter ? INT_MAX : stepOf(t);
    if (step < 0) {
      cuts_.fault(k, torn, "neither before nor after the change");
      return;
    }
    if (step < lastStep_) {
      cuts_.fault(k, torn, "fewer steps of the change than an earlier cut had");
      return;
    }
    lastStep_ = step;
    if (isRepair(sc_.change) && !keptMoves(t)) {
      cuts_.fault(k, torn, "a block back at its old address after a cut that had it moved");
      return;
    }
    if (step > 0 && !isAfter) nBetween_++;
    if (!isAfter && sawAfter_) {
      cuts_.fault(k, torn, "before the change after a cut that had it whole");
      return;
    }
    if (!isAfter && k == cuts_.count()) {
      cuts_.fault(k, torn, "without the change after all its writes");
      return;
    }
    sawAfter_ = sawAfter_ || isAfter;
    if (isAfter) nAfter_++;
    else if (step == 0) nBefore_++;
  }

  // Whether every block an earlier cut found moved is moved in t; the
  // blocks t has moved are noted.
  bool keptMoves(const Tree& t) {
    if (t.nodes.size() != before_.nodes.size()) return false;
    moved_.resize(t.nodes.size());
    for (size_t i = 0; i < t.nodes.size(); i++) {
      const bool now = !(t.nodes[i] == before_.nodes[i]);
      if (moved_[i] && !now) return false;
      moved_[i] = moved_[i] || now;
    }
    return true;
  }

  // 0 for the tree before the change; for a destruction, n when its first
  // n leaves and their blocks are gone; for a repair, n when n indirect
  // blocks are at their new address and the others at their old one; -1
  // for any other tree.
  int stepOf(const Tree& t) const {
    if (t == before_) return 0;
    if (isRepair(sc_.change)) {
      Tree same = t;
      same.nodes = before_.nodes;
      if (!(same == before_) || t.nodes.size() != before_.nodes.size() || after_.nodes.size() != t.nodes.size())
        return -1;
      int n = 0;
      for (size_t i = 0; i < t.nodes.size(); i++) {
        if (t.nodes[i] == before_.nodes[i]) continue;
        if (!(t.nodes[i] == after_.nodes[i])) return -1;
        n++;
      }
      return n;
    }
    if (sc_.change != Change::Destroy || t.deleted || t.level != before_.level || t.size != before_.size ||
        t.full != before_.full)
      return -1;
    const int64_t F = geometry(before_.level).dataBlocksPerIndirectBlock;
    int n = 0;
    for (const Node& x : before_.nodes) {
      Tree less = before_;
      const int64_t gone = x.index;
      if (x.level != INDLEV_LEAF) return -1;
      n++;
      std::erase_if(less.nodes, [&](const Node& y) { return y.index <= gone; });
      std::erase_if(less.data, [&](const DataPtr& d) { return d.block / F <= gone; });
      if (t == less) return n;
    }
    return -1;
  }

  StripeGroup* sg_;
  LLOpenFile* ifile_;
  OpenFile* f_;
  FileMetadata& m_;
  uint32_t ino_;
  IndTreeSpace* space_;
  const Scenario& sc_;
  CrashCuts cuts_;
  RepDiskAddr logAddr_;
  std::vector<CrashPlace> places_;
  std::vector<CrashPlace> inode_;  // the inode's record, each replica
  std::vector<Given> given_;
  int freedUnknown_ = 0;  // freed twice, or never the file's
  bool logLeft_ = false;  // the change's log closed, awaiting replay
  bool recording_ = false;
  int collected_ = 0;
  Tree before_, after_;
  bool sawAfter_ = false;
  int lastStep_ = 0;
  std::vector<bool> moved_;  // per node of the tree: found moved by a cut
  int nBefore_ = 0, nAfter_ = 0, nBetween_ = 0;
};

}  // namespace

bool runIndTreeCrash(StripeGroup* sg, LLOpenFile* ifile, OpenFile* f, uint32_t ino, IndTreeSpace* space,
                     const char* what) {
  for (const Scenario& sc : Scenarios) {
    if (strcmp(sc.name, what) != 0) continue;
    Harness(sg, ifile, f, ino, space, sc).run();
    return true;
  }
  return false;
}
