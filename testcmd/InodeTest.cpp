// The debug console's file commands: "test lockfile" and "test unlockfile"
// lock and unlock a cached file's inode lock across commands; "test inode"
// reads a file's inode through the file's metadata and prints what it read
// and where it came from; "test inode fuzz" reads and merges mutated images
// of a file's inode; "test inode flushflag" reads it while another thread
// holds the file's flush flag; "test inode flushver" shows the file's flush
// version through flushes of its metadata; "test inode fakesync" and
// "test inode incore" run the online check's walks of the file system's
// cached files (its quiescing, with a file's flush in progress, and its
// record of the space they hold in memory); "test inode closebusy" closes
// the file system as its last use does while a file is held; "test inode
// closedirty" prepares its close while a cached file is left dirty.

#include "testcmd/InodeTest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "disk/Buffer.h"
#include "fs/InodeFormat.h"
#include "fs/inodcksm.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/FSOperation.h"
#include "openfile/FileCache.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "inode/InodeRead.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "stripe/fsobj/SGOpenFS.h"
#include "testcmd/InodeWriteTest.h"
#include "testcmd/LLFileTest.h"

StripeGroup* useFs(const char* name) {
  StripeGroup* sg = nullptr;
  const Errno rc = useTestFs(name, &sg);
  if (sg == nullptr) return nullptr;
  if (rc != E_OK) {
    dprintf("file system \"%s\" not opened (err %d).\n", name, rc);
    sg->EndUse();
    return nullptr;
  }
  return sg;
}

namespace {

constexpr int MinLockMode = lmRO, MaxLockMode = lmWF;
// Messages of the file system's open to the daemon's console.
constexpr int ConsoleErr = 2;

// "sgName inodeNum lm" of lockfile and unlockfile; false after the usage.
bool fileLockArgs(const char* rest, char* name, int* ino, int* lm) {
  if (sscanf(rest, " %255s %d %d", name, ino, lm) != 3 || *ino < 0) {
    dprintf("usage: lockfile sgName inodeNum lm.\n");
    return false;
  }
  if (*lm < MinLockMode || *lm > MaxLockMode) {
    dprintf("invalid lock mode %d (must be in range %d-%d).\n", *lm, MinLockMode, MaxLockMode);
    return false;
  }
  return true;
}

// Holders of the lock object in mode (1 to 4: a counted mode).
int holdersIn(const LkObj& lk, int mode) {
  const uint64_t inc = ls_update_table[mode];
  return inc == 0 ? 0 : int((lk.lock_state >> __builtin_ctzll(inc)) & 0x7FF);
}

const char* sourceName(const InodeReadStats& before) {
  if (inodeReadStats.diskReads.load() != before.diskReads.load()) return "inode file";
  if (inodeReadStats.cacheHits.load() != before.cacheHits.load()) return "cached header";
  if (inodeReadStats.fromMetanode.load() != before.fromMetanode.load()) return "metanode";
  return "no source";
}

void snapshotStats(InodeReadStats* s) {
  s->reads = inodeReadStats.reads.load();
  s->diskReads = inodeReadStats.diskReads.load();
  s->cacheHits = inodeReadStats.cacheHits.load();
  s->fromMetanode = inodeReadStats.fromMetanode.load();
}

void printInode(const OpenFile* f) {
  const FileMetadata& m = f->metadata;
  const CachedInodeHeader& h = m.inode;
  uint8_t g[4];
  memcpy(g, &h.generation, 4);
  dprintf("  status %d level %d size %lld fullBlocks %lld lastBlockSubblocks %d flags 0x%02X\n",
          h.status(), h.indirectionLevel(), static_cast<long long>(h.fileSize),
          static_cast<long long>(h.nFullBlocks), int(h.lastBlockSubblocks),
          h.blockCodeFlags & InodeHeaderRec::InodeFlagsMask);
  dprintf("  replicas metadata %d/%d data %d/%d mode 0%o nlink %u gen 0x%08X\n",
          h.currentMetadataReplicas, h.maxMetadataReplicas, h.currentDataReplicas,
          h.maxDataReplicas, h.mode, unsigned(h.nlink), getBE32(g));
  dprintf("  blockBytes %d lastBlock %lld ptrs %d/%d/%d/%d allocAsMetadata %u dirLayout %s\n",
          m.dataBytesPerFileBlock, static_cast<long long>(m.lastDataBlock), m.dataPtrsPerInode,
          m.indPtrsPerInode, m.dataBlocksPerIndirectBlock, m.indPtrsPerIndirectBlock,
          m.allocAsMetadata, m.dirLayoutP != nullptr ? "yes" : "no");
  const StripeGroup* sg = f->sgP;
  if (m.pseudoIbdP != nullptr && m.pseudoIbdP->bufferP != nullptr && sg != nullptr) {
    const int width = sg->sgDesc.diskAddrSize;
    DiskAddrContainer c;
    c.init(m.pseudoIbdP->bufferP->getDataP() + IndirectBlockHeaderLen, width,
           Inode::pointerEntries(sg->sgDesc.inodeSize, width));
    dprintf("  pointers");
    for (int i = 0; i < 4 && i < c.getLimit(); i++) {
      const DiskAddr96 da = c[i];
      if (da.isNull())
        dprintf(" NULL");
      else
        dprintf(" %d:%llu", da.getDiskNum(), static_cast<unsigned long long>(da.getSector()));
    }
    dprintf("\n");
  }
}

}  // namespace

// The inode record's address goes with the command: the inode file closes
// at the file system's last use, and the next read caches it again. A file
// that did not become a cached one keeps nothing of the read.
void endTestInodeRead(OpenFile* f) {
  if (f->inodeRec.llfP != nullptr) f->inodeRec.detach();
  if (f->cached) return;
  f->metadata.discardIndirects(0, INT64_MAX, 0);
  f->objMutex.acquire();
  f->setInodeValid(false);
  f->metadata.invalidateInodeHeader();
  f->objMutex.release();
}

namespace {

// The file under its inode lock in lm, taken through op; null after the
// message "WHAT INO: lock err E".
OpenFile* lockTestFile(FSOperation& op, StripeGroup* sg, FileUID uid, LockModeEnum lm,
                       const char* what) {
  OpenFile* f = nullptr;
  if (const Errno rc = op.createLockedFile(sg, uid, 2, lm, &f, nullptr, 0); rc != E_OK) {
    dprintf("%s %u: lock err %d\n", what, uid.inodeNum, rc);
    return nullptr;
  }
  return f;
}

// One read of the file's inode under its inode lock in ro, the file made a
// cached one.
void readInode(StripeGroup* sg, FileUID uid, uint32_t gen, int flags) {
  FSOperation op;
  OpenFile* f = lockTestFile(op, sg, uid, lmRO, "inode");
  if (f == nullptr) return;
  InodeReadStats before;
  snapshotStats(&before);
  const Errno rc = f->metadata.getInode(gen, flags, nullptr);
  dprintf("inode %u: err %d from %s\n", uid.inodeNum, rc,
          rc == E_OK && inodeReadStats.reads.load() == before.reads.load() ? "valid already"
                                                                          : sourceName(before));
  if (f->isInodeValid()) printInode(f);
  endTestInodeRead(f);
  op.relFileLock();
}

// Mutated images of the file's inode read as given images, and accepted
// ones merged with the disk's after their cached state was mutated too.
void fuzzInode(StripeGroup* sg, FileUID uid, uint32_t seed, int rounds) {
  OpenFile* f = nullptr;
  LockModeEnum held = lmNL;
  if (Errno rc = LockFile(&f, sg, uid, 2, lmXW, &held, nullptr, LF_CREATE)) {
    dprintf("inode fuzz %u: lock err %d\n", uid.inodeNum, rc);
    return;
  }
  FileMetadata& m = f->metadata;
  const int size = sg->sgDesc.inodeSize;
  std::unique_ptr<Buffer> disk(Buffer::newBuffer(size, BufInode));
  LLOpenFile* ifile = getSnapshotFileP(sg, 0, 0, nullptr);
  Errno rc = disk != nullptr && ifile != nullptr
                 ? ifile->readInodeRecord(int32_t(uid.inodeNum), disk.get(), 0, 1, nullptr)
                 : Errno(E_NOMEM);
  if (rc != E_OK) {
    dprintf("inode fuzz %u: read err %d\n", uid.inodeNum, rc);
    f->inodeLk.unlock_vorle(f, held);
    return;
  }
  std::mt19937 rng(seed);
  std::vector<uint8_t> image(static_cast<size_t>(size));
  long long accepted = 0, refused = 0, merged = 0, mergeRefused = 0;
  long long byCode[8] = {};  // 0, 2, 12, 214, 228, other, a tree's growth
  std::map<int, long long> others;
  auto count = [&](Errno e) {
    // A merged size past the stored tree grows it, which may find no room,
    // no space to allocate from, or no allocator at all.
    const int k = e == E_OK ? 0 : e == E_NOENT ? 1 : e == E_NOMEM ? 2 : e == E_METADATA ? 3
                : e == E_SNAP_INODE_FILE ? 4 : e == E_FBIG || e == E_NOSPC || e == E_ROFS ? 6 : 5;
    byCode[k]++;
    if (k == 5) others[int(e)]++;
  };
  for (int round = 0; round < rounds; round++) {
    memcpy(image.data(), disk->getDataP(), size_t(size));
    const int header = inodeHeaderLen(sg->sgDesc.diskAddrSize);
    for (int k = 0, n = 1 + int(rng() % 6); k < n; k++) {
      // Mostly the header, where the checks look.
      const size_t at = rng() % 4 != 0 ? rng() % size_t(header) : rng() % image.size();
      image[at] = uint8_t(rng());
    }
    f->objMutex.acquire();
    f->setInodeValid(false);
    m.invalidateInodeHeader();
    f->objMutex.release();
    rc = m.getInode(0xFFFFFFFF, FileMetadata::GI_NLINK0 | FileMetadata::GI_DELETED | FileMetadata::GI_NO_STATS,
                    reinterpret_cast<Inode*>(image.data()));
    count(rc);
    if (rc != E_OK || !f->isInodeValid() || m.inode.status() == InodeDeleted) {
      refused++;
      continue;
    }
    accepted++;
    // Local changes of a writer: a size, times, flags.
    f->objMutex.acquire();
    if (rng() % 2) m.inode.fileSize = int64_t(rng()) << (rng() % 24);
    if (rng() % 2) m.inode.blockCodeFlags ^= uint8_t(rng() & 0x1F);
    if (rng() % 2) m.inode.mtime = HiResTime(int32_t(rng()), int32_t(rng() % 1000000000));
    f->objMutex.release();
    const Errno mr = m.mergeInode();
    count(mr);
    if (mr == E_OK)
      merged++;
    else
      mergeRefused++;
  }
  // The cached inode is the disk's again.
  f->objMutex.acquire();
  f->setInodeValid(false);
  m.invalidateInodeHeader();
  f->objMutex.release();
  rc = m.getInode(0xFFFFFFFF, FileMetadata::GI_NLINK0 | FileMetadata::GI_NO_STATS, nullptr);
  dprintf("inode fuzz seed %u rounds %d inode %u\n", seed, rounds, uid.inodeNum);
  dprintf("  read: accepted %lld refused %lld; merge: merged %lld refused %lld\n", accepted, refused,
          merged, mergeRefused);
  dprintf("  codes: 0 %lld 2 %lld 12 %lld 214 %lld 228 %lld growth %lld other %lld\n", byCode[0],
          byCode[1], byCode[2], byCode[3], byCode[4], byCode[6], byCode[5]);
  for (const auto& [code, n] : others) dprintf("  other %d: %lld\n", code, n);
  dprintf("  reread err %d\n", rc);
  endTestInodeRead(f);
  f->inodeLk.unlock_vorle(f, held);
}

// The cached file's inode merged with the disk's, as on becoming its
// metanode, after this node's own changes: a size (when positive) and a
// modification time in seconds (when positive).
void mergeInode(StripeGroup* sg, FileUID uid, long long size, long long mtime) {
  OpenFile* f = nullptr;
  LockModeEnum held = lmNL;
  if (Errno rc = LockFile(&f, sg, uid, 2, lmXW, &held, nullptr, 0)) {
    dprintf("merge %u: lock err %d\n", uid.inodeNum, rc);
    return;
  }
  FileMetadata& m = f->metadata;
  if (!f->isInodeValid()) {
    dprintf("merge %u: inode not valid\n", uid.inodeNum);
    f->inodeLk.unlock_vorle(f, held);
    return;
  }
  f->objMutex.acquire();
  {
    AVPHolder avp;
    if (size > 0) m.inode.fileSize = size;
    if (mtime > 0) m.inode.mtime = HiResTime(uint32_t(mtime), 0);
  }
  f->objMutex.release();
  const Errno rc = m.mergeInode();
  dprintf("merge %u: err %d size %lld dirty %u mtime %u\n", uid.inodeNum, rc,
          static_cast<long long>(m.inode.fileSize), m.inodeDirtyCount.load(), m.inode.mtime.seconds);
  printInode(f);
  endTestInodeRead(f);
  f->inodeLk.unlock_vorle(f, held);
}

// The cached file's flush version, then k flushes of its metadata as its
// metanode makes them, with two updates queued as sent at the version read
// and at the one the flushes reach: "flushver INO: was V now W queued 2
// kept K daemon D" (K the queued updates that are not yet covered by a
// flush, D the daemon's flush version).
void flushVersions(StripeGroup* sg, FileUID uid, int k) {
  FSOperation op;
  OpenFile* f = lockTestFile(op, sg, uid, lmXW, "flushver");
  if (f == nullptr) return;
  if (const Errno rc = f->metadata.getInode(
          0xFFFFFFFF, FileMetadata::GI_NO_STATS | FileMetadata::GI_NLINK0, nullptr);
      rc != E_OK) {
    dprintf("flushver %u: err %d\n", uid.inodeNum, rc);
    endTestInodeRead(f);
    op.relFileLock();
    return;
  }
  FileMetadata& m = f->metadata;
  uint64_t was;
  {
    ThMutexHolder h(&f->objMutex);
    // The lock cached the file, as "test inode" leaves it.
    was = m.flushVersion;
  }
  auto* b = static_cast<IndirectUpdateBatch*>(sharedAlloc(sizeof(IndirectUpdateBatch), mdShort,
                                                           muFsIndBlockDesc));
  if (b == nullptr) {
    dprintf("flushver %u: err %d\n", uid.inodeNum, E_NOMEM);
    endTestInodeRead(f);
    op.relFileLock();
    return;
  }
  b->next = nullptr;
  b->nEntries = 2;
  b->entries[0] = IndirectUpdate{1, was};
  b->entries[1] = IndirectUpdate{1, was + uint64_t(k)};
  {
    ThMutexHolder h(&m.indirectUpdateChainMutex);
    b->next = m.indirectUpdateChainP;
    m.indirectUpdateChainP = b;
    if (m.indirectUpdateChainTailP == nullptr) m.indirectUpdateChainTailP = b;
  }
  for (int i = 0; i < k; i++) m.metadataFlushed();
  int kept = 0;
  uint64_t now;
  {
    ThMutexHolder h(&f->objMutex);
    now = m.flushVersion;
  }
  {
    // The test's updates go afterwards: the file keeps none of them.
    ThMutexHolder h(&m.indirectUpdateChainMutex);
    for (IndirectUpdateBatch* c = m.indirectUpdateChainP; c != nullptr; c = c->next)
      for (int i = 0; i < c->nEntries; i++)
        if (c->entries[i].state == 1 && c->entries[i].version >= was) {
          kept++;
          c->entries[i].state = 2;
        }
    m.cleanIndirectUpdates();
  }
  dprintf("flushver %u: was %llu now %llu queued 2 kept %d daemon %llu\n", uid.inodeNum,
          (unsigned long long)was, (unsigned long long)now, kept,
          (unsigned long long)(globalFS != nullptr ? globalFS->flushVersionNow() : 0));
  endTestInodeRead(f);
  op.relFileLock();
}

// body run while a helper holds f's flush flag: the helper lets the flag
// go once a thread waits for it, or once body ended without waiting;
// beforeRelease runs in the helper just before. Whether one waited.
template <typename Body, typename Before>
bool underFlushFlag(OpenFile* f, Body body, Before beforeRelease) {
  std::atomic<bool> flagHeld{false}, bodyDone{false};
  bool waited = false;
  std::thread helper([&] {
    f->AcquireFlushFlag(0, 0);
    flagHeld = true;
    for (;;) {
      f->objMutex.acquire();
      const bool waiting = f->flushFlagCond.waitCount > 0;
      f->objMutex.release();
      if (waiting || bodyDone) {
        waited = waiting;
        break;
      }
      std::this_thread::yield();
    }
    beforeRelease();
    f->ReleaseFlushFlag(0);
  });
  while (!flagHeld) std::this_thread::yield();
  body();
  bodyDone = true;
  helper.join();
  return waited;
}

// A read of the file's inode while a helper holds the file's flush flag.
// "waited 1 read-while-held 0" is the exclusion.
void readUnderFlushFlag(StripeGroup* sg, FileUID uid) {
  OpenFile* f = nullptr;
  LockModeEnum held = lmNL;
  if (Errno rc = LockFile(&f, sg, uid, 2, lmRO, &held, nullptr, LF_CREATE)) {
    dprintf("inode flushflag %u: lock err %d\n", uid.inodeNum, rc);
    return;
  }
  f->objMutex.acquire();
  f->setInodeValid(false);
  f->metadata.invalidateInodeHeader();
  f->objMutex.release();
  InodeReadStats before;
  snapshotStats(&before);
  bool readWhileHeld = false;
  Errno rc = E_OK;
  const bool waited = underFlushFlag(
      f, [&] { rc = f->metadata.getInode(0xFFFFFFFF, 0, nullptr); },
      [&] { readWhileHeld = inodeReadStats.diskReads.load() != before.diskReads.load(); });
  dprintf("inode flushflag %u: err %d waited %d read-while-held %d from %s\n", uid.inodeNum, rc, int(waited),
          int(readWhileHeld), sourceName(before));
  endTestInodeRead(f);
  f->inodeLk.unlock_vorle(f, held);
}

// The online check's quiescing of this node's allocations (the file
// system's fake sync) while a helper holds the flush flag of the cached
// file uid: "waited 1" when the sync waited out that flush.
void fakeSyncUnderFlushFlag(StripeGroup* sg, FileUID uid) {
  // Cached, so that the walk meets it.
  FSOperation op;
  OpenFile* f = nullptr;
  if (Errno rc = op.createLockedFile(sg, uid, 2, lmRO, &f, nullptr, 0)) {
    dprintf("inode fakesync %u: lock err %d\n", uid.inodeNum, rc);
    return;
  }
  Errno rc = E_OK;
  const bool waited =
      underFlushFlag(f, [&] { rc = sg->fsP != nullptr ? sg->fsP->FakeSync() : Errno(E_NODEV); }, [] {});
  dprintf("inode fakesync %u: err %d waited %d\n", uid.inodeNum, rc, int(waited));
  op.relFileLock();
}

// Whether the file cache still finds f as the file uid of sg.
bool stillCached(StripeGroup* sg, FileUID uid, OpenFile* f) {
  SharedHashTab* t = SharedHashTab::ofClass(ocFile);
  CacheObj* o = nullptr;
  const ObjKey key{{sg->id.words[0], sg->id.words[1], uid.inodeNum, 0}};
  if (t == nullptr || t->lookupAndHold(&o, key, sg, 0) != E_OK) return false;
  const bool same = o == f && f->cached;
  o->cacheObjReleM();
  return same;
}

// The close of sg, opened with its maps, as its last use runs it, prepare
// and then finish, while
// this thread holds the cached file uid: finish answers 16 and leaves the
// file system open, its inode file and maps, and the file in the cache.
void closeWhileHeld(StripeGroup* sg, FileUID uid) {
  if (Errno rc = QVSOpenFS(sg, OpenNoLog, 0, ConsoleErr)) {
    dprintf("inode closebusy %u: open err %d\n", uid.inodeNum, rc);
    return;
  }
  FSOperation op;
  OpenFile* f = lockTestFile(op, sg, uid, lmRO, "inode closebusy");
  if (f == nullptr) return;
  {
    ThMutexHolder h(&f->objMutex);
    f->cacheObjHoldM();
  }
  op.relFileLock();
  FileSystem* fs = sg->fsP;
  const LLOpenFile* inodeFile = fs->inodeFileP;
  const SGAllocMap* allocMap = fs->allocMapP;
  const SGInodeMap* inodeMap = fs->inodeMapP;
  const Errno prepared = sgUpperHooks.closePrepare != nullptr ? sgUpperHooks.closePrepare(sg) : E_OK;
  sg->openCloseLock().acquireExclusive();
  const Errno atLastUse = sgUpperHooks.closeFinish != nullptr ? sgUpperHooks.closeFinish(sg) : E_OK;
  const Errno finished = QVSCloseFSFinish(sg);
  sg->openCloseLock().releaseExclusive();
  const bool open = sg->fsP == fs && fs->inodeFileP == inodeFile;
  const bool maps = open && allocMap != nullptr && inodeMap != nullptr && fs->allocMapP == allocMap &&
                    fs->inodeMapP == inodeMap;
  dprintf("inode closebusy %u: prepare %d finish %d %d open %d maps %d cached %d\n", uid.inodeNum, prepared,
          atLastUse, finished, int(open), int(maps), int(stillCached(sg, uid, f)));
  f->objMutex.acquire();
  f->cacheObjReleM();
}

// The close of sg prepared as its last use prepares it, after the cached
// file uid was changed and left unflushed (its modification time set to
// mtime through a merge), the file system panicked first with panic:
// "inode closedirty INO: dirty D prepare P dirty D" (the file's dirty
// count before and after).
void closeWithDirtyFile(StripeGroup* sg, FileUID uid, long long mtime, bool panic) {
  OpenFile* f = nullptr;
  LockModeEnum held = lmNL;
  if (Errno rc = LockFile(&f, sg, uid, 2, lmXW, &held, nullptr, 0)) {
    dprintf("inode closedirty %u: lock err %d\n", uid.inodeNum, rc);
    return;
  }
  f->objMutex.acquire();
  {
    AVPHolder avp;
    f->metadata.inode.mtime = HiResTime(uint32_t(mtime), 0);
  }
  // The hold outlives the lock: the file stays cached across the prepare.
  f->cacheObjHoldM();
  f->objMutex.release();
  const Errno merged = f->metadata.mergeInode();
  f->inodeLk.unlock_vorle(f, held);
  const unsigned before = f->metadata.inodeDirtyCount.load();
  if (panic) sg->SGPanic(__FILE__, __LINE__, E_PANIC, E_PANIC, 0);
  const Errno prepared =
      merged != E_OK ? merged : sgUpperHooks.closePrepare != nullptr ? sgUpperHooks.closePrepare(sg) : Errno(E_OK);
  dprintf("inode closedirty %u: dirty %u prepare %d dirty %u\n", uid.inodeNum, before, prepared,
          f->metadata.inodeDirtyCount.load());
  f->objMutex.acquire();
  f->cacheObjReleM();
}

}  // namespace

namespace {

// The files "lockfile" left locked, each with the use of its file system
// that keeps it open until "unlockfile" lets the lock go.
struct HeldLock {
  StripeGroup* sg;
  int ino;
  int mode;
};
std::mutex heldLocksMutex;
std::vector<HeldLock> heldLocks;

// Takes the entry of a held lock out; false when lockfile left none.
bool takeHeldLock(StripeGroup* sg, int ino, int mode) {
  std::lock_guard<std::mutex> g(heldLocksMutex);
  for (auto i = heldLocks.begin(); i != heldLocks.end(); ++i)
    if (i->sg == sg && i->ino == ino && i->mode == mode) {
      heldLocks.erase(i);
      return true;
    }
  return false;
}

}  // namespace

bool runLockFileTest(const char* rest) {
  char name[SG_NAME_MAX] = "";
  int ino = -1, lm = 0;
  if (!fileLockArgs(rest, name, &ino, &lm)) return true;
  StripeGroup* sg = useFs(name);
  if (sg == nullptr) return true;
  OpenFile* f = nullptr;
  LockModeEnum held = lmNL;
  // No flags: an uncached file is not taken (2), and no inode is read.
  const Errno rc = LockFile(&f, sg, FileUID{0, uint32_t(ino), 0}, 2, LockModeEnum(lm), &held,
                            nullptr, 0);
  dprintf("LockFile returned lock rc %d ofP 0x%lX lm %d\n", rc,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(f)), lm);
  // A file held locked keeps its file system open: the use goes with the
  // unlock.
  if (rc == E_OK) {
    std::lock_guard<std::mutex> g(heldLocksMutex);
    heldLocks.push_back({sg, ino, lm});
    return true;
  }
  sg->EndUse();
  return true;
}

bool runUnlockFileTest(const char* rest) {
  char name[SG_NAME_MAX] = "";
  int ino = -1, lm = 0;
  if (!fileLockArgs(rest, name, &ino, &lm)) return true;
  StripeGroup* sg = useFs(name);
  if (sg == nullptr) return true;
  SharedHashTab* t = SharedHashTab::ofClass(ocFile);
  CacheObj* o = nullptr;
  const ObjKey key{{sg->id.words[0], sg->id.words[1], uint32_t(ino), 0}};
  const Errno rc = t != nullptr ? t->lookupAndHold(&o, key, sg, 0) : Errno(E_NOENT);
  if (rc != E_OK) {
    dprintf("inode %d not found (err %d).\n", ino, rc);
    sg->EndUse();
    return true;
  }
  auto* f = static_cast<OpenFile*>(o);
  const bool lockHeld = holdersIn(f->inodeLk, lm) > 0;
  f->objMutex.release();
  dprintf("Unlocking file @0x%lX\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(f)));
  // A lock that is not held is not released: the command never stops the
  // daemon.
  if (lockHeld)
    f->inodeLk.unlock_vorle(f, LockModeEnum(lm));
  else
    dprintf("no lock of mode %d held.\n", lm);
  f->objMutex.acquire();
  f->cacheObjReleM();
  if (lockHeld && takeHeldLock(sg, ino, lm)) sg->EndUse();
  sg->EndUse();
  return true;
}

bool runInodeTest(const char* rest) {
  char name[SG_NAME_MAX] = "";
  unsigned a = 0, b = 0, c = 0;
  if (sscanf(rest, " fuzz %255s %u %u %u", name, &a, &b, &c) >= 3) {
    const unsigned ino = c != 0 ? c : 3;
    if (b < 1 || b > 1000000) return false;
    StripeGroup* sg = useFs(name);
    if (sg == nullptr) return true;
    fuzzInode(sg, FileUID{0, ino, 0}, a, int(b));
    sg->EndUse();
    return true;
  }
  if (sscanf(rest, " flushflag %255s %u", name, &a) == 2) {
    StripeGroup* sg = useFs(name);
    if (sg == nullptr) return true;
    readUnderFlushFlag(sg, FileUID{0, a, 0});
    sg->EndUse();
    return true;
  }
  if (sscanf(rest, " fakesync %255s %u", name, &a) == 2) {
    StripeGroup* sg = useFs(name);
    if (sg == nullptr) return true;
    fakeSyncUnderFlushFlag(sg, FileUID{0, a, 0});
    sg->EndUse();
    return true;
  }
  if (sscanf(rest, " incore %255s", name) == 1) {
    StripeGroup* sg = useFs(name);
    if (sg == nullptr) return true;
    int n = 0;
    dprintf("inode incore %s:", name);
    const Errno rc = sg->fsP != nullptr ? sg->fsP->recordIncoreAllocations(printIncoreReport, &n) : Errno(E_NODEV);
    dprintf(" err %d count %d\n", rc, n);
    sg->EndUse();
    return true;
  }
  if (sscanf(rest, " flushver %255s %u %u", name, &a, &b) == 3) {
    if (b > 1000) return false;
    StripeGroup* sg = useFs(name);
    if (sg == nullptr) return true;
    flushVersions(sg, FileUID{0, a, 0}, int(b));
    sg->EndUse();
    return true;
  }
  if (sscanf(rest, " closebusy %255s %u", name, &a) == 2) {
    StripeGroup* sg = useFs(name);
    if (sg == nullptr) return true;
    closeWhileHeld(sg, FileUID{0, a, 0});
    // The hold gone, the last use closes it.
    sg->EndUse();
    return true;
  }
  long long size = 0, mtime = 0;
  char panicWord[8] = "";
  if (const int got = sscanf(rest, " closedirty %255s %u %lld %7s", name, &a, &mtime, panicWord); got >= 3) {
    if (got == 4 && strcmp(panicWord, "panic") != 0) return false;
    StripeGroup* sg = useFs(name);
    if (sg == nullptr) return true;
    closeWithDirtyFile(sg, FileUID{0, a, 0}, mtime, got == 4);
    sg->EndUse();
    return true;
  }
  if (sscanf(rest, " merge %255s %u %lld %lld", name, &a, &size, &mtime) >= 2) {
    StripeGroup* sg = useFs(name);
    if (sg == nullptr) return true;
    mergeInode(sg, FileUID{0, a, 0}, size, mtime);
    sg->EndUse();
    return true;
  }
  char genWord[16] = "";
  int flags = 0;
  const int n = sscanf(rest, " %255s %u %15s %i", name, &a, genWord, &flags);
  if (n < 2) {
    dprintf("usage: test inode sgname inodenum [generation|any [flags]] | test inode fuzz sgname seed rounds [inodenum]\n");
    return false;
  }
  uint32_t gen = 0xFFFFFFFF;
  if (n >= 3 && strcmp(genWord, "any") != 0) {
    // Given as a number, compared in its stored form.
    const uint32_t v = uint32_t(strtoul(genWord, nullptr, 0));
    uint8_t s[4];
    putBE32(s, v);
    memcpy(&gen, s, 4);
  }
  StripeGroup* sg = useFs(name);
  if (sg == nullptr) return true;
  readInode(sg, FileUID{0, a, 0}, gen, flags & (FileMetadata::GI_NLINK0 | FileMetadata::GI_DELETED));
  sg->EndUse();
  return true;
}
