// "indtree sgname inode op...": a cached user file's indirect tree on this
// node, the metanode, grown and read operation by operation under log group
// 0 of the file system; at the end the log is replayed onto the disk and the
// blocks and the inode found there are held against the cached ones. Each
// operation prints one line "op: err N ...".
//
//   init L        a fresh cached user file of level L (its stored version
//                 and generation), log 0 opened as the file system's
//   space D S     new indirect blocks from disk D (replica k on D + k) at
//                 sector S on, one after another; none before (28)
//   create B D S  the path to block B made, then block B's pointer := disk D
//                 sector S at its leaf
//   update B D S  block B's pointer := disk D sector S (D 0: NULL) through
//                 the logged update, the path made as needed
//   batch B N D S blocks B to B + N - 1 := disk D sector S on, one block
//                 apart, through logged batches of one leaf each (a file
//                 of level 2 or more)
//   get B         block B's address
//   level         the file's level, version and cached descriptors
//   next B        the first allocated block after B (-1 none)
//   merge S       the cached inode given size S, as this node's own change,
//                 then merged with the stored one as on becoming the
//                 file's metanode: "merge S: err E level L size Z last B
//                 bytes N" (N a block's bytes)
//   dump          each cached descriptor: level, index, address, dirty
//   replay        the log forced and replayed; the blocks and the inode on
//                 disk (its pointers, version, size and block counts)
//                 against the cache: "blocks N same M inode same|differs";
//                 the pointers "create" set (and the last block's size
//                 they give) are not logged and not held against the cache
//   crash WHAT    the tree of earlier operations replayed and dropped, then
//                 one change of a fresh file of two replicas cut by a crash
//                 after each of its disk writes and replayed
//                 (IndTreeCrash.cpp): leaf1, leaf2, raise, update, update2,
//                 batch, double, destroy, repair or repair2; "space" named
//                 first

#include "testcmd/IndTreeTest.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bufmgr/Buffer.h"
#include "classes/basic/DumpOutput.h"
#include "disk/Buffer.h"
#include "fs/inodcksm.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "log/UpdateLogger.h"
#include "openfile/FileCache.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/InodeWriteTest.h"
#include "testcmd/LLFileTest.h"
#include "testcmd/ScratchMapOps.h"

namespace {

// Installed for the command's run alone.
IndTreeSpace scratch;
int scratchToken = 0;

FileAllocator* scratchGet(StripeGroup*, unsigned, Errno*) { return reinterpret_cast<FileAllocator*>(&scratchToken); }
void scratchFree(StripeGroup*, FileAllocator*) {}
Errno scratchAlloc(OpenFile* f, FileAllocator*, int nCopies, int, fsDiskAddr* out, int nSubblocks) {
  *out = fsDiskAddr{};
  const int nDisks = f->sgP->sgDesc.nDiskDataItems;
  if (scratch.disk == 0 || nCopies < 1 || nCopies > MAX_REPLICAS || int(scratch.disk) + nCopies - 1 > nDisks)
    return E_NOSPC;
  for (int k = 0; k < nCopies; k++) out->append(DiskAddr96::make(scratch.disk + uint32_t(k), uint64_t(scratch.next)));
  out->nSubblocks = uint8_t(nSubblocks);
  scratch.next += f->sgP->sgDesc.indirectBlockSize / f->sgP->sgDesc.sectorSize;
  scratch.given++;
  return E_OK;
}
// One more replica of an indirect block, as a replica repair asks for:
// on exactly the disk slot asked, at the range's next block.
Errno scratchAllocReplica(StripeGroup* sg, const fsDiskAddr&, int diskIndex, int, unsigned isData, DiskAddr96* out,
                          long long*) {
  if (scratch.disk == 0 || isData != 0 || diskIndex < 0 || diskIndex >= sg->sgDesc.nDiskDataItems) return E_NOSPC;
  *out = DiskAddr96::make(uint32_t(diskIndex + 1), uint64_t(scratch.next));
  scratch.next += sg->sgDesc.indirectBlockSize / sg->sgDesc.sectorSize;
  scratch.given++;
  scratch.replicas.push_back(*out);
  return E_OK;
}
Errno scratchDealloc(const fsDiskAddr& a, OpenFile*, long long lsn, int) {
  if (scratch.onFree) scratch.onFree(a, int64_t(lsn));
  return E_OK;
}

// The updates one "batch" operation takes at most.
constexpr long long MaxBatchUpdates = 4096;

// One indirect block as the cache holds it.
struct CachedBlock {
  fsDiskAddr addr;
  int level;
  int64_t index;
  std::string bytes;
};

struct Session {
  StripeGroup* sg;
  LLOpenFile* file;
  OpenFile* f;
  uint32_t ino;
  LogFile* log = nullptr;
  // The data blocks "create" set: their pointers are changed at the leaf
  // only, not logged, and the replay leaves them as they were.
  std::vector<int64_t> created;

  FileMetadata& md() { return f->metadata; }
  int width() const { return sg->sgDesc.diskAddrSize; }
  int entries() const { return Inode::pointerEntries(sg->sgDesc.inodeSize, width()); }

  template <class Fn>
  void eachDesc(Fn fn) {
    FileMetadata& m = md();
    for (IndBlockLink* l = m.indBlockList.nextIndBlockP; l != &m.indBlockList; l = l->nextIndBlockP)
      fn(descOfLink(l));
  }

  Errno init(int level) {
    if (Errno rc = finish(nullptr)) return rc;
    if (Errno rc = initIndTreeFile(sg, file, f, ino, level, 0)) return rc;
    return openInodeTestLog(sg, &log);
  }

  Errno create(int64_t b, uint32_t disk, uint64_t sector) {
    FileMetadata& m = md();
    Errno rc = m.intendModifyIndirect(b, 0);
    if (rc != E_OK) return rc;
    indBlockDesc* leaf = nullptr;
    if ((rc = m.accessIndirectBlock(b, FileMetadata::AIB_VALID | FileMetadata::AIB_CREATE, &leaf)) != E_OK)
      return rc;
    if (b > m.lastDataBlock) m.lastDataBlock = b;
    created.push_back(b);
    fsDiskAddr a;
    a.append(DiskAddr96::make(disk, sector));
    a.nSubblocks = uint8_t(m.subblocksPerFileBlock);
    fsDiskAddr old;
    int changed = 0;
    m.setDataBlockDiskAddr(leaf, b, a, 0, &old, &changed);
    m.releaseIndirectBlock(leaf);
    return E_OK;
  }

  // The full data block disk D sector S (D 0: NULL); false for a disk the
  // file system lacks.
  bool dataAddr(long long disk, long long sector, fsDiskAddr* out) {
    *out = fsDiskAddr{};
    if (disk == 0) return true;
    if (disk < 0 || disk > sg->sgDesc.nDiskDataItems || sector < 0) return false;
    out->append(DiskAddr96::make(uint32_t(disk), uint64_t(sector)));
    out->nSubblocks = uint8_t(md().subblocksPerFileBlock);
    return true;
  }
  void raiseLast(int64_t b) {
    FileMetadata& m = md();
    AVPHolder h;
    if (b > m.lastDataBlock) m.lastDataBlock = b;
  }

  Errno update(int64_t b, long long disk, long long sector) {
    fsDiskAddr a;
    if (b < 0 || !dataAddr(disk, sector, &a)) return E_INVAL;
    const Errno rc = md().updateDataBlockDiskAddr(b, nullptr, a, 0, nullptr);
    if (rc == E_OK) raiseLast(b);
    return rc;
  }

  Errno batch(int64_t b, long long n, long long disk, long long sector, int* calls) {
    *calls = 0;
    FileMetadata& m = md();
    fsDiskAddr a;
    if (b < 0 || n < 1 || n > MaxBatchUpdates || !dataAddr(disk, sector, &a)) return E_INVAL;
    if (m.inode.indirectionLevel() <= INDIRECTION_DIRECT) return E_INVAL;
    std::vector<IndirectUpdate> u(static_cast<size_t>(n));
    std::vector<IndirectUpdate*> p;
    const int64_t step = sg->sgDesc.fullBlockSize / sg->sgDesc.sectorSize;
    for (long long k = 0; k < n; k++) {
      u[size_t(k)].blockNum = b + k;
      if (!a.isNULL()) dataAddr(disk, sector + k * step, &u[size_t(k)].newDiskAddr);
      p.push_back(&u[size_t(k)]);
    }
    int next = 0;
    while (next < int(n)) {
      ++*calls;
      if (Errno rc = m.updateDataBlockDiskAddrBatch(p.data(), &next, int(n) - 1)) return rc;
    }
    raiseLast(b + n - 1);
    return E_OK;
  }

  void printAddr(const RepDiskAddr& a) {
    if (a.isNULL()) dprintf(" null");
    else if (a.isBroken()) dprintf(" broken");
    else if (a.isDITTO()) dprintf(" ditto");
    for (int k = 0; !a.isDITTO() && k < a.nReplicas; k++)
      dprintf(" %d:%lld", a.addrs[k].getDiskNum(), static_cast<long long>(a.addrs[k].getSector()));
  }

  void dump() {
    FileMetadata& m = md();
    dprintf("dump: level %d\n", m.inode.indirectionLevel());
    eachDesc([&](indBlockDesc* d) {
      dprintf("  ind %d %lld:", d->getIndLevel(), static_cast<long long>(d->getIndex()));
      printAddr(d->assignedIndDA);
      dprintf(" dirty %u valid %d%s\n", d->indDirty.load() & 1, int(d->lk.status == lkValid),
              d == m.pseudoIbdP ? " root" : "");
    });
  }

  // The log forced and replayed; the blocks and inode on disk against the
  // cache. The file's loggers forget their updates first: the replay puts
  // them on disk.
  Errno replay(int* blocks, int* same, bool* inodeSame) {
    *blocks = *same = 0;
    *inodeSame = false;
    FileMetadata& m = md();
    if (log == nullptr) return E_INVAL;
    {
      const int64_t last = log->getLastLsn();
      ThMutexHolder h(&log->mutex);
      if (Errno rc = log->forceHaveLock(last)) return rc;
    }
    std::vector<CachedBlock> cached;
    const int bytes = sg->sgDesc.indirectBlockSize;
    eachDesc([&](indBlockDesc* d) {
      if (d == m.pseudoIbdP || !d->assignedIndDA.isALLOC() || d->bufferP == nullptr) return;
      cached.push_back({d->assignedIndDA, d->getIndLevel(), d->getIndex(),
                        std::string(d->bufferP->getDataP(), size_t(bytes))});
    });
    std::string root = m.pseudoIbdP != nullptr
                           ? std::string(m.pseudoIbdP->bufferP->getDataP() + IndirectBlockHeaderLen,
                                         size_t(entries()) * size_t(width()))
                           : std::string();
    const int level = m.inode.indirectionLevel();
    forget();
    if (Errno rc = closeInodeTestLog(sg, m, log)) return rc;
    log = nullptr;
    if (Errno rc = recoverLog(sg, inodeTestLogGroup(sg), inodeTestLogAddr(sg))) return rc;
    const int sectors = bytes / sg->sgDesc.sectorSize;
    for (const CachedBlock& c : cached) {
      std::unique_ptr<Buffer> buf(Buffer::newBuffer(bytes, BufIndBlock));
      if (buf == nullptr) return E_NOMEM;
      ++*blocks;
      if (sg->readRepDA(c.addr, sectors, buf.get(), 0, nullptr, nullptr) != E_OK) continue;
      std::string want = c.bytes;
      if (c.level == INDLEV_LEAF) keepUnlogged(&want, IndirectBlockHeaderLen, c.index, m.dataBlocksPerIndirectBlock,
                                               buf->getDataP());
      if (memcmp(buf->getDataP(), want.data(), size_t(bytes)) == 0) ++*same;
    }
    std::unique_ptr<Buffer> ib(Buffer::newBuffer(sg->sgDesc.inodeSize, BufInode));
    if (ib == nullptr) return E_NOMEM;
    if (Errno rc = file->readInodeRecord(int32_t(ino), ib.get(), 0, 0, nullptr)) return rc;
    const auto* h = reinterpret_cast<const InodeHeaderRec*>(ib->getDataP());
    char* stored = Inode::getVar(ib->getDataP(), width());
    if (level == INDIRECTION_DIRECT && !root.empty())
      keepUnlogged(&root, 0, 0, m.dataPtrsPerInode, stored);
    *inodeSame = h->indirectionLevel() == m.inode.indirectionLevel() &&
                 h->objectVersion.get() == m.inode.objectVersion && h->fileSize.geti() == m.inode.fileSize &&
                 h->nFullBlocks.geti() == m.inode.nFullBlocks &&
                 (!created.empty() || h->lastBlockSubblocks == m.inode.lastBlockSubblocks) &&
                 (root.empty() || memcmp(stored, root.data(), root.size()) == 0);
    return E_OK;
  }

  // The data pointers "create" set in a leaf of index k (of fanout
  // pointers, its area at offset in image) taken as disk holds them.
  void keepUnlogged(std::string* image, int offset, int64_t k, int fanout, const char* disk) {
    const int n = md().inode.maxDataReplicas;
    for (int64_t b : created) {
      if (b / fanout != k) continue;
      const size_t at = size_t(offset) + size_t(b - k * fanout) * size_t(n) * size_t(width());
      memcpy(image->data() + at, disk + at, size_t(n) * size_t(width()));
    }
  }

  void forget() { forgetIndTreeUpdates(md()); }

  // The log replayed and the cached tree dropped: 0 or the replay's error.
  Errno finish(Errno* replayRc) {
    Errno rc = E_OK;
    if (log != nullptr) {
      int blocks, same;
      bool inodeSame;
      rc = replay(&blocks, &same, &inodeSame);
    }
    if (replayRc != nullptr) *replayRc = rc;
    forget();
    dropTestIndirects(f);
    md().inodeLoggerP->cleanup(0);
    created.clear();
    return rc;
  }

  bool run(const char* op, long long a, long long b, long long c, long long d);
};

bool Session::run(const char* op, long long a, long long b, long long c, long long d) {
  FileMetadata& m = md();
  if (strcmp(op, "init") == 0) {
    dprintf("init %lld: err %d\n", a, init(int(a)));
  } else if (strcmp(op, "space") == 0) {
    scratch.disk = uint32_t(a);
    scratch.first = scratch.next = b;
    dprintf("space %lld %lld: err 0\n", a, b);
  } else if (strcmp(op, "create") == 0) {
    const Errno rc = create(a, uint32_t(b), uint64_t(c));
    dprintf("create %lld: err %d level %d\n", a, rc, m.inode.indirectionLevel());
  } else if (strcmp(op, "update") == 0) {
    const Errno rc = update(a, b, c);
    dprintf("update %lld: err %d level %d full %lld\n", a, rc, m.inode.indirectionLevel(),
            static_cast<long long>(m.inode.nFullBlocks));
  } else if (strcmp(op, "batch") == 0) {
    int calls = 0;
    const Errno rc = batch(a, b, c, d, &calls);
    dprintf("batch %lld: err %d calls %d full %lld\n", a, rc, calls, static_cast<long long>(m.inode.nFullBlocks));
  } else if (strcmp(op, "get") == 0) {
    fsDiskAddr addr;
    unsigned resolve = 0;
    const Errno rc = m.retrieveDataBlockDiskAddr(a, &resolve, &addr, nullptr, 0);
    dprintf("get %lld: err %d", a, rc);
    printAddr(addr);
    dprintf(" sub %d\n", addr.nSubblocks);
  } else if (strcmp(op, "level") == 0) {
    int n = 0;
    eachDesc([&](indBlockDesc*) { n++; });
    dprintf("level: %d version %llu descs %d blocks %d\n", m.inode.indirectionLevel(),
            static_cast<unsigned long long>(m.inode.objectVersion), n, scratch.given);
  } else if (strcmp(op, "merge") == 0) {
    {
      ThMutexHolder h(&f->objMutex);
      AVPHolder avp;
      m.inode.fileSize = a;
      // A read of the inode would have set it: the file's blocks are full.
      if (m.dataBytesPerFileBlock <= 0) m.dataBytesPerFileBlock = sg->sgDesc.subblockSize * m.subblocksPerFileBlock;
    }
    const Errno rc = m.mergeInode();
    dprintf("merge %lld: err %d level %d size %lld last %lld bytes %d\n", a, rc,
            m.inode.indirectionLevel(), static_cast<long long>(m.inode.fileSize),
            static_cast<long long>(m.lastDataBlock), m.dataBytesPerFileBlock);
  } else if (strcmp(op, "next") == 0) {
    dprintf("next %lld: %lld\n", a, static_cast<long long>(m.nextDataBlock(a)));
  } else if (strcmp(op, "dump") == 0) {
    dump();
  } else if (strcmp(op, "replay") == 0) {
    int blocks = 0, same = 0;
    bool inodeSame = false;
    const Errno rc = replay(&blocks, &same, &inodeSame);
    dprintf("replay: err %d blocks %d same %d inode %s\n", rc, blocks, same, inodeSame ? "same" : "differs");
  } else {
    dprintf("unknown operation \"%s\"\n", op);
    return false;
  }
  return true;
}

const ScratchOpArity Arity[] = {{"batch", 4}, {"create", 3}, {"update", 3}, {"space", 2},
                                {"init", 1},  {"get", 1},    {"next", 1},   {"merge", 1}};

}  // namespace

Errno initIndTreeFile(StripeGroup* sg, LLOpenFile* ifile, OpenFile* f, uint32_t ino, int level, int replicas) {
  if (Errno rc = initTestInode(sg, ifile, f, ino, level, replicas)) return rc;
  FileMetadata& m = f->metadata;
  std::unique_ptr<Buffer> buf(Buffer::newBuffer(sg->sgDesc.inodeSize, BufInode));
  if (buf == nullptr) return E_NOMEM;
  // The record's address cached: the inode's records name it.
  if (Errno rc = ifile->readInodeRecord(int32_t(ino), buf.get(), 0, 0, &f->inodeRec)) return rc;
  m.inode.objectVersion = reinterpret_cast<const InodeHeaderRec*>(buf->getDataP())->objectVersion.get();
  m.subblocksPerFileBlock = sg->sgDesc.subblocksPerFullBlock;
  return E_OK;
}

void forgetIndTreeUpdates(FileMetadata& m) {
  for (IndBlockLink* l = m.indBlockList.nextIndBlockP; l != &m.indBlockList; l = l->nextIndBlockP) {
    indBlockDesc* d = descOfLink(l);
    if (d->indDirty.fetch_and(~1u) & 1) m.dirtyIndBufs.fetch_sub(1);
    if (d->logger.lfP != nullptr) d->logger.doneUpdate(1);
  }
  if (m.inodeLoggerP->lfP != nullptr) m.inodeLoggerP->doneUpdate(1);
}

bool runTestFileCommand(const char* name, const char* rest,
                        const std::function<bool(StripeGroup* sg, OpenFile* f, uint32_t ino, const char* ops)>& body) {
  const TestFsTarget t = openTestFsTarget(name, rest);
  if (t.sg == nullptr) return t.recognised;
  StripeGroup* sg = t.sg;
  OpenFile* f = nullptr;
  if (const Errno rc = openFileHold(sg, uint32_t(t.ino), &f)) {
    dprintf("%s %s: err %d\n", name, sg->volumeName(), rc);
    sg->EndUse();
    return true;
  }
  f->objMutex.release();
  const FileAllocCalls saved = fileAllocCalls;
  const bool ok = body(sg, f, uint32_t(t.ino), t.ops);
  FileMetadata& m = f->metadata;
  m.invalidateInodeHeader();
  m.inodeDAm = nullptr;
  m.inodeDirtyCount.store(0);
  f->setInodeValid(false);
  f->inodeRec.setToNULL();
  fileAllocCalls = saved;
  ReleaseUncachedFile(f);
  sg->EndUse();
  return ok;
}

bool runIndTreeTest(const char* rest) {
  return runTestFileCommand("indtree", rest, [](StripeGroup* sg, OpenFile* f, uint32_t ino, const char* ops) {
    fileAllocCalls.getMetaAllocator = scratchGet;
    fileAllocCalls.freeMetaAllocator = scratchFree;
    fileAllocCalls.allocMetaBlock = scratchAlloc;
    fileAllocCalls.deallocBlock = scratchDealloc;
    fileAllocCalls.allocReplica = scratchAllocReplica;
    scratch = IndTreeSpace{};
    Session s{sg, sg->fsP->inodeFileP, f, ino, nullptr, {}};
    const bool ok =
        runScratchOps("indtree", ops, Arity, sizeof Arity / sizeof Arity[0], {true, true},
                      [&](const char* op, const long long* a, const char** rest) {
                        if (strcmp(op, "crash") == 0) {
                          char what[16];
                          int used = 0;
                          if (sscanf(*rest, " %15s%n", what, &used) != 1) return false;
                          *rest += used;
                          // The cached tree of earlier operations, and their log, go first.
                          const Errno rc = f->isInodeValid() ? s.finish(nullptr) : Errno(E_OK);
                          if (rc != E_OK) {
                            dprintf("crash %s: err %d\n", what, rc);
                          } else if (!runIndTreeCrash(sg, sg->fsP->inodeFileP, f, ino, &scratch, what)) {
                            dprintf("unknown crash \"%s\"\n", what);
                            return false;
                          }
                          return true;
                        }
                        if (strcmp(op, "init") != 0 && strcmp(op, "space") != 0 && !f->isInodeValid()) {
                          dprintf("%s: no cached inode\n", op);
                          return true;
                        }
                        return s.run(op, a[0], a[1], a[2], a[3]);
                      });
    // Nothing of the command stays: its records replayed, its blocks freed.
    Errno replayRc = E_OK;
    const Errno rc = f->isInodeValid() ? s.finish(&replayRc) : Errno(E_OK);
    if (rc != E_OK) dprintf("indtree: end err %d replay %d\n", rc, replayRc);
    scratch = IndTreeSpace{};
    return ok;
  });
}
