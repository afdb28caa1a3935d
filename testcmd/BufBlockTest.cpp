// "bufblock sgname inode op...": cached blocks of a user file on this node
// written, read, flushed, shrunk, freed and recycled through the buffer
// cache under log group 0 of the file system; "replay" replays the log onto
// the disks and holds each block the file names against what was written.
// Each operation prints one line "op B: err N ...".
//
//   init          a fresh cached user file of level 1 in the inode (the
//                 file system's default replicas), log 0 opened as the
//                 file system's
//   space D S     data blocks from disk D (replica k on D + k) at sector S
//                 on, one full block apart; none before (28)
//   write B O L V L bytes of value V at offset O of block B (B within the
//                 inode's own pointers)
//   read B O L    bytes [O, O + L) of block B made valid and held against
//                 what was written: "same" or "differs"
//   flush B F     block B flushed with flags F (the file's flush flag held
//                 for flag 1)
//   shrink B      the file's last block B shrunk to the space it needs
//   dealloc B     block B taken out of the file, its space freed
//   steal P       every cached block of the file recycled in pass P
//   dump          each cached block: flags, window, addresses
//   incore        what the online check records of the file's space held
//                 in memory: each address, then "err N count C"
//   replay        the file's blocks dropped from the cache (dirty ones
//                 discarded), the log forced and replayed; each block
//                 written and flushed read back from every replica of the
//                 address the inode on disk names: "blocks N same M
//                 pointers P"

#include "testcmd/BufBlockTest.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bufmgr/Buffer.h"
#include "classes/basic/DumpOutput.h"
#include "disk/Buffer.h"
#include "fs/inodcksm.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "openfile/FileCache.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/IndTreeTest.h"
#include "testcmd/InodeWriteTest.h"
#include "testcmd/LLFileTest.h"
#include "testcmd/ScratchMapOps.h"

namespace {

// The command's data blocks: a scratch range of the disks, as "space"
// names it; the frees are only counted.
struct DataSpace {
  uint32_t disk = 0;  // 0: none named
  int64_t next = 0;
  int given = 0;
  int freed = 0;
};
DataSpace space;
int spaceToken = 0;

FileAllocator* spaceGet(StripeGroup*, unsigned, Errno*) { return reinterpret_cast<FileAllocator*>(&spaceToken); }
void spaceFree(StripeGroup*, FileAllocator*) {}
Errno spaceAlloc(OpenFile* f, FileAllocator*, int, fsDiskAddr* out, int nSubblocks) {
  *out = fsDiskAddr{};
  const StripeGroupDesc& d = f->sgP->sgDesc;
  const int copies = f->metadata.inode.currentDataReplicas;
  if (space.disk == 0 || copies < 1 || copies > MAX_REPLICAS || int(space.disk) + copies - 1 > d.nDiskDataItems)
    return E_NOSPC;
  for (int k = 0; k < copies; k++) out->append(DiskAddr96::make(space.disk + uint32_t(k), uint64_t(space.next)));
  out->nSubblocks = uint8_t(nSubblocks);
  space.next += d.fullBlockSize / d.sectorSize;
  space.given++;
  return E_OK;
}
Errno spaceDealloc(const fsDiskAddr&, OpenFile*, long long, int) {
  space.freed++;
  return E_OK;
}

// Bounds of the command's numbers.
constexpr long long MaxPass = 200;

struct Session {
  StripeGroup* sg;
  LLOpenFile* file;
  OpenFile* f;
  uint32_t ino;
  LogFile* log = nullptr;
  // What each block holds as written, block-size bytes each; blocks never
  // written read as zeros.
  std::map<int64_t, std::string> written;

  FileMetadata& md() { return f->metadata; }
  int blockSize() const { return sg->sgDesc.fullBlockSize; }
  int width() const { return sg->sgDesc.diskAddrSize; }

  Errno init() {
    if (Errno rc = finish(nullptr)) return rc;
    if (Errno rc = initIndTreeFile(sg, file, f, ino, 1, 0)) return rc;
    FileMetadata& m = md();
    m.dataBytesPerFileBlock = blockSize();
    m.log2DataBytesPerFileBlock = int16_t(__builtin_ctz(unsigned(blockSize())));
    m.fragmentSubblocks = 0;
    m.fragmentChanged = 0;
    return openInodeTestLog(sg, &log);
  }

  bool validBlock(long long b) const { return b >= 0 && b < f->metadata.dataPtrsPerInode; }
  bool validRange(long long o, long long len) const { return o >= 0 && len >= 1 && o + len <= blockSize(); }

  // Block b's descriptor locked in mode through op.
  Errno acquire(FSOperation* op, int64_t b, LockModeEnum mode, BufferDesc** d) {
    *d = nullptr;
    if (Errno rc = op->acquireBuffer(b, mode, f, ACQ_FILE_BLOCK)) return rc;
    *d = op->activeBuf;
    return E_OK;
  }

  Errno write(int64_t b, int o, int len, int v) {
    FSOperation op;
    BufferDesc* d = nullptr;
    if (Errno rc = acquire(&op, b, lmXW, &d)) return rc;
    const std::string bytes(size_t(len), static_cast<char>(v));
    FilePosition pos{b * blockSize() + o, b, o};
    const Errno rc = d->modifyBuffer(&op, bytes.data(), len, &pos, 0);
    if (rc == E_OK) {
      std::string& w = written[b];
      w.resize(size_t(blockSize()), '\0');
      memcpy(w.data() + o, bytes.data(), size_t(len));
    }
    return rc;
  }

  Errno read(int64_t b, int o, int len, bool* same) {
    *same = false;
    FSOperation op;
    BufferDesc* d = nullptr;
    if (Errno rc = acquire(&op, b, lmRO, &d)) return rc;
    if (Errno rc = d->makeBufferValid(&op, o, len, 0)) return rc;
    const int from = d->blockOffset + d->bufferOffset;
    if (!d->dataValid || d->dataBufP == nullptr || o < from || o + len > d->windowEnd()) return E_OK;
    const char* got = d->dataBufP->getDataP() + (o - d->blockOffset);
    const auto w = written.find(b);
    const std::string zeros(size_t(len), '\0');
    const char* want = w != written.end() ? w->second.data() + o : zeros.data();
    *same = memcmp(got, want, size_t(len)) == 0;
    return E_OK;
  }

  // The flush flag around fn when flags ask for it.
  template <class Fn>
  Errno withFlushFlag(bool take, Fn fn) {
    if (take) {
      if (Errno rc = f->AcquireFlushFlag(0, 0)) return rc;
    }
    const Errno rc = fn();
    if (take) f->ReleaseFlushFlag(0);
    return rc;
  }

  Errno flush(int64_t b, int flags, BufferDesc** out) {
    FSOperation op;
    BufferDesc* d = nullptr;
    if (Errno rc = acquire(&op, b, lmXW, &d)) return rc;
    *out = d;
    return withFlushFlag((flags & FB_FILE_FLUSH) != 0, [&] { return d->flushBuffer(flags); });
  }

  Errno shrink(int64_t b, int* subblocks) {
    FSOperation op;
    BufferDesc* d = nullptr;
    if (Errno rc = acquire(&op, b, lmXW, &d)) return rc;
    const Errno rc = withFlushFlag(true, [&] { return d->shrinkToFit(); });
    *subblocks = d->assigned.getNSubblocks();
    return rc;
  }

  Errno dealloc(int64_t b) {
    FSOperation op;
    BufferDesc* d = nullptr;
    if (Errno rc = acquire(&op, b, lmXW, &d)) return rc;
    const Errno rc = d->deallocDataBlock();
    if (rc == E_OK) written.erase(b);
    return rc;
  }

  int cachedBlocks() {
    ThMutexHolder h(&f->objMutex);
    int n = 0;
    for (BufferDesc* d = f->bufDescHeadP; d != nullptr; d = d->nextInFileP) n++;
    return n;
  }

  static void printAddr(const char* label, const fsDiskAddr& a) {
    dprintf(" %s", label);
    if (a.isNULL()) dprintf(" null");
    else if (a.isBroken()) dprintf(" broken");
    else if (a.isDITTO()) dprintf(" ditto");
    for (int k = 0; !a.isDITTO() && k < a.nReplicas; k++)
      dprintf(" %d:%lld", a.addrs[k].getDiskNum(), static_cast<long long>(a.addrs[k].getSector()));
    dprintf(" sub %d", a.getNSubblocks());
  }

  void dump() {
    ThMutexHolder h(&f->objMutex);
    dprintf("dump: cached %d\n", [&] {
      int n = 0;
      for (BufferDesc* d = f->bufDescHeadP; d != nullptr; d = d->nextInFileP) n++;
      return n;
    }());
    for (BufferDesc* d = f->bufDescHeadP; d != nullptr; d = d->nextInFileP) {
      dprintf("  block %lld: valid %d dirty %d addrDirty %d stale %d window %d %d", static_cast<long long>(d->blockNum()),
              d->dataValid, int(d->isDirty()), d->addrDirty, d->synchedStale, d->blockOffset + d->bufferOffset,
              d->validBufferLength);
      printAddr("synched", d->synched);
      printAddr("assigned", d->assigned);
      dprintf("\n");
    }
  }

  // Block b's pointer as the inode on disk holds it.
  Errno storedPointer(int64_t b, RepDiskAddr* out) {
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(sg->sgDesc.inodeSize, BufInode));
    if (buf == nullptr) return E_NOMEM;
    if (Errno rc = file->readInodeRecord(int32_t(ino), buf.get(), 0, 0, nullptr)) return rc;
    out->getFromArray(Inode::getVar(buf->getDataP(), width()), int(b), md().inode.maxDataReplicas, width());
    return E_OK;
  }

  Errno replay(int* blocks, int* same, int* pointers) {
    *blocks = *same = *pointers = 0;
    if (log == nullptr) return E_INVAL;
    // The written blocks that reached the disks and their committed
    // pointers, before the cache goes: a block still dirty, or written to
    // space its pointer does not name yet, is left out.
    std::map<int64_t, fsDiskAddr> committed;
    for (const auto& w : written) {
      bool pending = false;
      {
        ThMutexHolder h(&f->objMutex);
        for (BufferDesc* d = f->bufDescHeadP; d != nullptr; d = d->nextInFileP)
          if (d->blockNum() == w.first) pending = d->isDirty() || d->addrDirty || d->synchedStale;
      }
      fsDiskAddr a;
      if (Errno rc = md().retrieveDataBlockDiskAddr(w.first, nullptr, &a, nullptr, 0)) return rc;
      if (!pending) committed[w.first] = a;
    }
    {
      const int64_t last = log->getLastLsn();
      ThMutexHolder h(&log->mutex);
      if (Errno rc = log->forceHaveLock(last)) return rc;
    }
    dropTestBlocks(f);
    forgetIndTreeUpdates(md());
    if (Errno rc = closeInodeTestLog(sg, md(), log)) return rc;
    log = nullptr;
    if (Errno rc = recoverLog(sg, 0, inodeTestLogAddr(sg))) return rc;
    for (const auto& [b, addr] : committed) {
      ++*blocks;
      RepDiskAddr stored;
      if (Errno rc = storedPointer(b, &stored)) return rc;
      if (!stored.compAddr(addr)) continue;
      ++*pointers;
      // The block's space holds its first bytes; what lies past a fragment
      // was never written.
      const int bytes = addr.getNSubblocks() * sg->sgDesc.subblockSize;
      const std::string& w = written[b];
      bool all = stored.isALLOC() && bytes > 0 && bytes <= blockSize() &&
                 w.find_first_not_of('\0', size_t(bytes)) == std::string::npos;
      for (int r = 0; all && r < stored.nReplicas; r++) {
        std::unique_ptr<Buffer> buf(Buffer::newBuffer(bytes, BufData));
        if (buf == nullptr) return E_NOMEM;
        all = sg->readDA(stored.addrs[r], bytes / sg->sgDesc.sectorSize, buf.get(), 0) == E_OK &&
              memcmp(buf->getDataP(), w.data(), size_t(bytes)) == 0;
      }
      if (all) ++*same;
    }
    written.clear();
    return E_OK;
  }

  // The cached blocks dropped, the log replayed, the tree dropped.
  Errno finish(Errno* replayRc) {
    Errno rc = E_OK;
    if (log != nullptr) {
      int blocks, same, pointers;
      rc = replay(&blocks, &same, &pointers);
    }
    if (replayRc != nullptr) *replayRc = rc;
    dropTestBlocks(f);
    forgetIndTreeUpdates(md());
    dropTestIndirects(f);
    md().inodeLoggerP->cleanup(0);
    written.clear();
    return rc;
  }

  bool run(const char* op, long long a, long long b, long long c, long long d);
};

bool Session::run(const char* op, long long a, long long b, long long c, long long d) {
  if (strcmp(op, "init") == 0) {
    dprintf("init: err %d\n", init());
  } else if (strcmp(op, "space") == 0) {
    const bool ok = a >= 1 && a <= sg->sgDesc.nDiskDataItems && b >= 0;
    if (ok) space = DataSpace{uint32_t(a), b, 0, 0};
    dprintf("space %lld %lld: err %d\n", a, b, ok ? 0 : E_INVAL);
  } else if (strcmp(op, "write") == 0) {
    const Errno rc = validBlock(a) && validRange(b, c) && d >= 0 && d <= 255 ? write(a, int(b), int(c), int(d))
                                                                              : Errno(E_INVAL);
    dprintf("write %lld: err %d size %lld blocks %d\n", a, rc, static_cast<long long>(md().inode.fileSize),
            space.given);
  } else if (strcmp(op, "read") == 0) {
    bool same = false;
    const Errno rc = validBlock(a) && validRange(b, c) ? read(a, int(b), int(c), &same) : Errno(E_INVAL);
    dprintf("read %lld: err %d %s\n", a, rc, same ? "same" : "differs");
  } else if (strcmp(op, "flush") == 0) {
    BufferDesc* x = nullptr;
    const Errno rc = validBlock(a) && b >= 0 && b <= 0xF ? flush(a, int(b), &x) : Errno(E_INVAL);
    dprintf("flush %lld: err %d", a, rc);
    if (x != nullptr) dprintf(" dirty %d addrDirty %d stale %d", int(x->isDirty()), x->addrDirty, x->synchedStale);
    dprintf("\n");
  } else if (strcmp(op, "shrink") == 0) {
    int subblocks = 0;
    const Errno rc = validBlock(a) ? shrink(a, &subblocks) : Errno(E_INVAL);
    dprintf("shrink %lld: err %d sub %d\n", a, rc, subblocks);
  } else if (strcmp(op, "dealloc") == 0) {
    const Errno rc = validBlock(a) ? dealloc(a) : Errno(E_INVAL);
    dprintf("dealloc %lld: err %d freed %d\n", a, rc, space.freed);
  } else if (strcmp(op, "steal") == 0) {
    FileUID uid;
    uid.snapId = 0;
    uid.inodeNum = ino;
    uid.gen = md().inode.generation;
    Errno rc = E_INVAL;
    if (a >= 0 && a <= MaxPass) {
      // The session's file stands in the file table without being cached
      // there; the walk looks files up as cached ones.
      uint8_t was;
      {
        ThMutexHolder h(&f->objMutex);
        was = f->cached;
        f->cached = 1;
      }
      rc = BufferDesc::StealBuffersForTest(sg, uid, int(a));
      ThMutexHolder h(&f->objMutex);
      f->cached = was;
    }
    dprintf("steal %lld: err %d cached %d\n", a, rc, cachedBlocks());
  } else if (strcmp(op, "dump") == 0) {
    dump();
  } else if (strcmp(op, "incore") == 0) {
    int n = 0;
    dprintf("incore:");
    const Errno rc = f->recordIncoreAllocations(printIncoreReport, &n);
    dprintf(" err %d count %d\n", rc, n);
  } else if (strcmp(op, "replay") == 0) {
    int blocks = 0, same = 0, pointers = 0;
    const Errno rc = replay(&blocks, &same, &pointers);
    dprintf("replay: err %d blocks %d same %d pointers %d\n", rc, blocks, same, pointers);
  } else {
    dprintf("unknown operation \"%s\"\n", op);
    return false;
  }
  return true;
}

const ScratchOpArity Arity[] = {{"write", 4}, {"read", 3}, {"flush", 2}, {"space", 2},
                                {"shrink", 1}, {"dealloc", 1}, {"steal", 1}};

}  // namespace

void dropTestBlocks(OpenFile* f) {
  for (;;) {
    BufferDesc* d = nullptr;
    {
      ThMutexHolder h(&f->objMutex);
      d = f->bufDescHeadP;
      if (d == nullptr) return;
    }
    const int64_t b = d->blockNum();
    FSOperation op;
    if (op.acquireBuffer(b, lmXW, f, ACQ_FILE_BLOCK) != E_OK || op.activeBuf == nullptr) return;
    d = op.activeBuf;
    if (d->isDirty() || d->addrDirty || d->synchedStale) d->discardBuffer();
    d->cleanBuffer(0);
  }
}

bool runBufBlockTest(const char* rest) {
  return runTestFileCommand("bufblock", rest, [](StripeGroup* sg, OpenFile* f, uint32_t ino, const char* ops) {
    fileAllocCalls.getDataAllocator = spaceGet;
    fileAllocCalls.freeDataAllocator = spaceFree;
    fileAllocCalls.allocBlock = spaceAlloc;
    fileAllocCalls.deallocBlock = spaceDealloc;
    space = DataSpace{};
    Session s{sg, sg->fsP->inodeFileP, f, ino, nullptr, {}};
    const bool ok = runScratchOps("bufblock", ops, Arity, sizeof Arity / sizeof Arity[0], {true, true},
                                  [&](const char* op, const long long* a, const char**) {
                                    if (strcmp(op, "init") != 0 && strcmp(op, "space") != 0 &&
                                        !f->isInodeValid()) {
                                      dprintf("%s: no cached inode\n", op);
                                      return true;
                                    }
                                    return s.run(op, a[0], a[1], a[2], a[3]);
                                  });
    // Nothing of the command stays: its records replayed, its blocks gone.
    Errno replayRc = E_OK;
    const Errno rc = f->isInodeValid() ? s.finish(&replayRc) : Errno(E_OK);
    if (rc != E_OK) dprintf("bufblock: end err %d replay %d\n", rc, replayRc);
    space = DataSpace{};
    return ok;
  });
}
