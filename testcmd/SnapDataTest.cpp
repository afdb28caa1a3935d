// "snapdata sgname inode op...": the versions of one user file of an open
// file system, in the live file system (version 0) and in its snapshots,
// driven by the operations named in turn. Each prints one line.
//
//   new KIND      the live file made in the (free) inode: KIND file or dir
//   write B N L   the live file's blocks B to B+N-1 written through the
//                 buffer cache (block b filled with byte b+1, a directory's
//                 beginning with an empty directory block's header), the
//                 last one L bytes only (0: whole) and shrunk to its
//                 fragment, each flushed, the inode written: "write B N L:
//                 err E"
//   make S G      version S of the file written into snapshot S's inode
//                 file: the live inode as on disk, its generation plus G,
//                 every data pointer DITTO: "make S G: err E"
//   null S B      version S's pointer of block B made NULL on disk
//   place S B D X L  version S's pointer of block B made one replica on
//                 disk D at sector X on disk (a block the command never
//                 reads or writes); a block at or past the file's last ends
//                 the file there, L subblocks long (0: a whole block)
//   empty S       snapshot S taken as being emptied (until the command ends)
//   get S B       block B of version S, a DITTO resolved: "get S B: err E
//                 ditto D snap N addr A"
//   raw S B       the same, a DITTO left as it is
//   copy S B      block B of the next newer version copied into version S
//                 and written: "copy S B: err E addr A subblocks N data
//                 same|differs", N the copy's size
//   move S B      the next newer version's block B moved into version S,
//                 that version taken out of the file cache first:
//                 "move S B: addr A newer A2 fragment F was W err E", F and
//                 W the newer version's fragment-changed flag after and
//                 before
//   restore S B   the live file's block B written with version S's data:
//                 "restore S B: was A addr A2 err E"
//   count S       "count S: err E data D meta M": the bytes version S holds
//                 of its own
//   time S B N    N lookups of block B of version S resolved (the version
//                 holding the block kept in the file cache), against N of
//                 that version's own: "time S B N: snap NS ns own NS2 ns
//                 ratio R resolved K err E"
//   lookups S B N W  N lookups of block B of version S by the daemon's
//                 clock: W 0 through the version's own tree (a DITTO left
//                 as it is), W 1 through the next newer versions
//                 (getSnapDataBlockDiskAddr), the version holding the block
//                 kept in the file cache: "lookups S B N W: ns T found K err
//                 E", K the lookups that gave a usable address
//   crash move|copy S B  the newer version's block B moved or copied into
//                 version S, cut after each write (testcmd/SnapDataCrash.cpp)
//   inocopy S     version S's inode block made sure of in the previous
//                 snapshot before a change (the version read afresh):
//                 "inocopy S: copied C valid V err E", C and V what the
//                 version then remembers
//   inoverify S   the same check as the metanode makes before it applies
//                 another node's change: "inoverify S: copied C valid V err E"
//   modsnap S V   version S's stored inode taken as last changed while
//                 snapshot V was the newest: "modsnap S V: err E"
//   inoget S      version S read afresh with the read's flag that copies
//                 its inode into the previous snapshot first: "inoget S:
//                 copied C valid V err E"
//   inoblock S    snapshot S's inode file's address of the inode's block:
//                 "inoblock S: addr A err E" (238: none of its own)
//   push S T      version S pushed into snapshot T: "push S T: err E"
//   recovery      the manager's recovery-time cleanup taken as running
//                 (until the command ends): "recovery: err 0"

#include "testcmd/SnapDataTest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "bufmgr/Buffer.h"
#include "disk/Buffer.h"
#include "fs/AllocOpen.h"
#include "fs/DirBlockFormat.h"
#include "fs/InodeFormat.h"
#include "fs/inodcksm.h"
#include "bufcache/BufferDesc.h"
#include "openfile/FSOperation.h"
#include "openfile/FileCache.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "inode/SnapshotPush.h"
#include "stripe/StripeGroup.h"
#include "testcmd/DefragTest.h"
#include "testcmd/FileCreateTest.h"
#include "testcmd/LLFileTest.h"
#include "testcmd/SnapDataCrash.h"

namespace {

constexpr int ConsoleErr = 2;
constexpr int OpenForTest = 2;
// Bounds of the command's numbers: the live file's blocks, a generation step.
constexpr long long MaxBlocks = 64;
constexpr long long MaxGenStep = 0xFFFF;
constexpr long long MaxTimedLookups = 10000000;

struct Session {
  StripeGroup* sg;
  uint32_t ino;
  // Snapshots taken as being emptied, with the status they had.
  std::vector<std::pair<int, int32_t>> emptied;
  bool recovering = false;

  int width() const { return sg->sgDesc.diskAddrSize; }

  // Version snap of the file locked in mode through op, its inode read.
  Errno open(int snap, LockModeEnum mode, FSOperation* op, OpenFile** f) {
    if (Errno rc = op->createLockedFile(sg, FileUID{snap, ino, 0xFFFFFFFF}, OpenForTest, mode, f, nullptr, 0))
      return rc;
    return (*f)->metadata.getInode(0xFFFFFFFF, FileMetadata::GI_NO_STATS, nullptr);
  }

  // The cached version snap dropped: the next open reads its inode.
  void forget(int snap) {
    FSOperation op;
    OpenFile* f = nullptr;
    if (op.createLockedFile(sg, FileUID{snap, ino, 0xFFFFFFFF}, OpenForTest, lmXW, &f, nullptr, 0) == E_OK)
      dropCachedInode(f);
  }

  // The inode record of version from read, changed by edit, written as
  // version to's (both as their inode files give them), and the cached
  // version to dropped.
  template <class Edit>
  Errno rewrite(int from, int to, Edit edit) {
    Errno rc = E_OK;
    LLOpenFile* src = getSnapshotFileP(sg, from, 1, &rc);
    LLOpenFile* dst = src == nullptr ? nullptr : getSnapshotFileP(sg, to, 1, &rc);
    if (dst == nullptr) return rc;
    const int size = sg->sgDesc.inodeSize;
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(size, BufInode));
    if (buf == nullptr) return E_NOMEM;
    if ((rc = src->readInodeRecord(int32_t(ino), buf.get(), 0, 1, nullptr)) != E_OK) return rc;
    auto* h = reinterpret_cast<InodeHeaderRec*>(buf->getDataP());
    if (h->indirectionLevel() != InodeLevelDirect) return E_INVAL;
    edit(h, Inode::getVar(buf->getDataP(), width()));
    h->checksum.set(Inode::checksumOf(buf->getDataP(), size));
    if ((rc = dst->writeRecord(int32_t(ino), buf.get(), size, nullptr, nullptr, FileInodeBlock, 0)) != E_OK)
      return rc;
    forget(to);
    return E_OK;
  }

  // Version snap's stored inode last changed in snapshot epoch v.
  Errno modifiedIn(int snap, uint32_t v) {
    return rewrite(snap, snap, [&](InodeHeaderRec* h, char*) { h->fileModifiedSnapId.set(v); });
  }

  int pointers(const InodeHeaderRec* h) const {
    return Inode::pointerEntries(sg->sgDesc.inodeSize, width()) / std::max(1, int(h->maxDataReplicas));
  }

  Errno make(int snap, uint32_t genStep) {
    if (snap <= 0) return E_INVAL;
    return rewrite(0, snap, [&](InodeHeaderRec* h, char* ptrs) {
      h->generation.set(h->generation.get() + genStep);
      RepDiskAddr ditto;
      ditto.append(realDittoDiskAddr96);
      for (int p = 0; p < pointers(h); p++) ditto.putIntoArray(ptrs, p, h->maxDataReplicas, width());
    });
  }

  Errno setNull(int snap, int64_t b) {
    if (snap <= 0 || b < 0) return E_INVAL;
    return rewrite(snap, snap, [&](InodeHeaderRec* h, char* ptrs) {
      if (b < pointers(h)) RepDiskAddr{}.putIntoArray(ptrs, int(b), h->maxDataReplicas, width());
    });
  }

  Errno place(int snap, int64_t b, uint32_t disk, uint64_t sector, int lastSub) {
    const StripeGroupDesc& d = sg->sgDesc;
    if (snap < 0 || b < 0 || lastSub < 0 || lastSub >= d.subblocksPerFullBlock) return E_INVAL;
    return rewrite(snap, snap, [&](InodeHeaderRec* h, char* ptrs) {
      if (b >= pointers(h)) return;
      RepDiskAddr was;
      was.getFromArray(ptrs, int(b), h->maxDataReplicas, width());
      RepDiskAddr a;
      a.append(DiskAddr96::make(disk, sector));
      a.putIntoArray(ptrs, int(b), h->maxDataReplicas, width());
      const int64_t full = int64_t(d.subblockSize) * d.subblocksPerFullBlock;
      const int64_t last = h->fileSize.get() == 0 ? -1 : int64_t(h->fileSize.get() - 1) / full;
      if (b >= last) {
        h->fileSize.set(uint64_t(b * full + (lastSub == 0 ? full : int64_t(lastSub) * d.subblockSize)));
        h->lastBlockSubblocks = uint8_t(lastSub);
      }
      if (!was.isOK() && (lastSub == 0 || b < last)) h->nFullBlocks.set(h->nFullBlocks.get() + 1);
    });
  }

  Errno empty(int snap) {
    ThMutexHolder h(&sg->descMutex);
    StripeGroupDesc& d = sg->sgDesc;
    for (int i = 0; i < d.nSGSnapItems && d.snapDataP != nullptr; i++)
      if (d.snapDataP[i].snapId == snap) {
        emptied.emplace_back(snap, d.snapDataP[i].snapStatus);
        d.snapDataP[i].snapStatus = SnapBeingEmptied;
        return E_OK;
      }
    return E_INVAL;
  }
  void recovery() {
    recovering = true;
    sg->setFsckRecovering(true);
  }
  void unempty() {
    if (recovering) sg->setFsckRecovering(false);
    ThMutexHolder h(&sg->descMutex);
    StripeGroupDesc& d = sg->sgDesc;
    for (const auto& e : emptied)
      for (int i = 0; i < d.nSGSnapItems && d.snapDataP != nullptr; i++)
        if (d.snapDataP[i].snapId == e.first) d.snapDataP[i].snapStatus = e.second;
  }

  // Block b of f flushed under its flush flag.
  static Errno flush(FSOperation* op, OpenFile* f, int64_t b) {
    if (Errno rc = op->acquireBuffer(b, lmXW, f, ACQ_FILE_BLOCK)) return rc;
    if (Errno rc = f->AcquireFlushFlag(0, 0)) return rc;
    const Errno rc = op->activeBuf->flushBuffer(FB_FILE_FLUSH);
    f->ReleaseFlushFlag(0);
    op->releaseBuffer(b, 0, lmNL);
    return rc;
  }

  // The first bytes of a directory's block: the header of an empty
  // directory block over them, which the directory check of a read passes.
  static void dirBlockHeader(const OpenFile* f, std::string* bytes) {
    DirBlockHeaderRec h{};
    h.magic.set(DIRBLOCK_MAGIC);
    if (const auto* l = static_cast<const DirLayout*>(f->dirValidationArg)) {
      // Its units all in use, the empty hash table at their end.
      const int units = int(std::min(bytes->size(), size_t(l->dirBlockSize))) / l->alignUnit;
      h.size.set(uint16_t(units));
      h.hashTabRef.set(uint16_t(units));
    }
    memcpy(bytes->data(), &h, std::min(bytes->size(), sizeof h));
  }

  Errno write(int64_t first, int64_t n, int lastLen) {
    FSOperation op;
    OpenFile* f = nullptr;
    if (Errno rc = open(0, lmXW, &op, &f)) return rc;
    const int B = f->metadata.getDataBytesPerFileBlock();
    if (B <= 0 || lastLen < 0 || lastLen > B) return E_INVAL;
    for (int64_t b = first; b < first + n; b++) {
      const int len = b == first + n - 1 && lastLen > 0 ? lastLen : B;
      std::string bytes(size_t(len), char(b + 1));
      if (f->metadata.inode.isDirectory()) dirBlockHeader(f, &bytes);
      if (Errno rc = op.acquireBuffer(b, lmXW, f, ACQ_FILE_BLOCK)) return rc;
      FilePosition pos{b * B, b, 0};
      if (Errno rc = op.activeBuf->modifyBuffer(&op, bytes.data(), len, &pos, 0)) return rc;
      if (b == first + n - 1 && lastLen > 0) {
        if (Errno rc = f->AcquireFlushFlag(0, 0)) return rc;
        const Errno rc = op.activeBuf->shrinkToFit();
        f->ReleaseFlushFlag(0);
        if (rc != E_OK) return rc;
      }
      op.releaseBuffer(b, 0, lmNL);
    }
    for (int64_t b = first; b < first + n; b++)
      if (Errno rc = flush(&op, f, b)) return rc;
    return f->metadata.writeInode(nullptr, 0);
  }

  Errno lookup(int snap, int64_t b, unsigned resolve, fsDiskAddr* a, int* at) {
    FSOperation op;
    OpenFile* f = nullptr;
    if (Errno rc = open(snap, lmRO, &op, &f)) return rc;
    unsigned word = resolve;
    *at = 0;
    const Errno rc = f->metadata.retrieveDataBlockDiskAddr(b, &word, a, at, 0);
    dprintf(" ditto %u snap %d", word, *at);
    return rc;
  }

  static fsDiskAddr raw(OpenFile* f, int64_t b) {
    unsigned resolve = 0;
    fsDiskAddr a;
    if (f->metadata.retrieveDataBlockDiskAddr(b, &resolve, &a, nullptr, 0) != E_OK) a.broken = 1;
    return a;
  }

  // Version snap and its next newer one (in newerMode) locked through the
  // two operations.
  Errno openPair(int snap, LockModeEnum newerMode, FSOperation* sop, OpenFile** s, FSOperation* nop, OpenFile** n) {
    const int newer = getNextSnapshotId(sg, snap, nullptr);
    if (snap <= 0 || newer < 0) return E_INVAL;
    if (Errno rc = open(snap, lmXW, sop, s)) return rc;
    return open(newer, newerMode, nop, n);
  }

  Errno copy(int snap, int64_t b) {
    FSOperation sop, nop;
    OpenFile *s = nullptr, *n = nullptr;
    // The copy's lookups through the snapshot's DITTO pointer lock the
    // newer version in ro.
    if (Errno rc = openPair(snap, lmRO, &sop, &s, &nop, &n)) return rc;
    fsDiskAddr from;
    unsigned resolve = 1;
    if (Errno rc = n->metadata.retrieveDataBlockDiskAddr(b, &resolve, &from, nullptr, 0)) return rc;
    if (Errno rc = s->metadata.copyDataToSnapshot(n, b, from)) return rc;
    if (Errno rc = flush(&sop, s, b)) return rc;
    if (Errno rc = writeInodeWithPointers(s)) return rc;
    return compare(s, n, b);
  }

  // Version s's address of b, its size and whether its data is other's.
  Errno compare(OpenFile* s, OpenFile* other, int64_t b) {
    std::string mine, theirs;
    Errno rc = snapBlockBytes(s, b, &mine);
    if (rc == E_OK) rc = snapBlockBytes(other, b, &theirs);
    const fsDiskAddr a = raw(s, b);
    dprintf(" addr %s subblocks %d data %s", addrText(a).c_str(), int(a.nSubblocks),
            rc == E_OK && mine == theirs ? "same" : "differs");
    return rc;
  }

  Errno move(int snap, int64_t b) {
    // The newer version leaves the file cache first: its fragment flag is
    // then what its inode on disk gives, not an earlier write's.
    const int newer = getNextSnapshotId(sg, snap, nullptr);
    if (snap <= 0 || newer < 0) return E_INVAL;
    if (Errno rc = StealOpenFileForTest(sg, FileUID{newer, ino, 0}, false)) return rc;
    FSOperation sop, nop;
    OpenFile *s = nullptr, *n = nullptr;
    if (Errno rc = openPair(snap, lmXW, &sop, &s, &nop, &n)) return rc;
    const fsDiskAddr from = raw(n, b);
    if (!from.isOK()) return E_INVAL;
    // The newer version's cached block named the moved space: it goes,
    // under nop's lock of the file.
    BufferDesc::StealFileBuffers(n, 4);
    int64_t lsn = 0;
    const unsigned fragmentWas = n->metadata.fragmentChanged;
    Errno rc = s->metadata.moveDataToSnapshot(n, b, from, &lsn);
    if (rc == E_OK) rc = writeInodeWithPointers(n);
    if (rc == E_OK) rc = writeInodeWithPointers(s);
    dprintf(" addr %s newer %s fragment %u was %u", addrText(raw(s, b)).c_str(),
            addrText(raw(n, b)).c_str(), n->metadata.fragmentChanged, fragmentWas);
    return rc;
  }

  Errno restore(int snap, int64_t b) {
    if (snap <= 0) return E_INVAL;
    FSOperation sop, lop;
    OpenFile *s = nullptr, *l = nullptr;
    if (Errno rc = open(snap, lmRO, &sop, &s)) return rc;
    if (Errno rc = open(0, lmXW, &lop, &l)) return rc;
    const fsDiskAddr before = raw(l, b);
    if (Errno rc = l->metadata.copyDataFromSnapshot(s, b)) return rc;
    if (Errno rc = flush(&lop, l, b)) return rc;
    dprintf(" was %s addr %s", addrText(before).c_str(), addrText(raw(l, b)).c_str());
    return E_OK;
  }

  // n lookups of block b of version snap (resolve: DITTO resolved), each
  // through its tree with the leaf cached; the ns each and how many found
  // a DITTO.
  Errno timeLookups(int snap, int64_t b, unsigned resolve, long long n, double* ns, long long* dittos) {
    FSOperation op;
    OpenFile* f = nullptr;
    if (Errno rc = open(snap, lmRO, &op, &f)) return rc;
    *dittos = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long long i = 0; i < n; i++) {
      unsigned word = resolve;
      fsDiskAddr a;
      if (Errno rc = f->metadata.retrieveDataBlockDiskAddr(b, &word, &a, nullptr, 0)) return rc;
      *dittos += word;
    }
    *ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()) /
          double(n);
    return E_OK;
  }

  Errno timeResolution(int snap, int64_t b, long long n) {
    fsDiskAddr a;
    int holder = 0;
    unsigned word = 1;
    {
      FSOperation op;
      OpenFile* f = nullptr;
      if (Errno rc = open(snap, lmRO, &op, &f)) return rc;
      if (Errno rc = f->metadata.retrieveDataBlockDiskAddr(b, &word, &a, &holder, 0)) return rc;
    }
    double snapNs = 0, ownNs = 0;
    long long resolved = 0, none = 0;
    // The version holding the block kept in the file cache meanwhile, as
    // a file in use is: each resolution finds it there.
    FSOperation keep;
    OpenFile* kept = nullptr;
    Errno rc = open(holder, lmRO, &keep, &kept);
    if (rc == E_OK) rc = timeLookups(snap, b, 1, n, &snapNs, &resolved);
    keep.relAllLocks();
    if (rc == E_OK) rc = timeLookups(holder, b, 1, n, &ownNs, &none);
    dprintf(" snap %.0f ns own %.0f ns ratio %.2f resolved %lld", snapNs, ownNs, ownNs > 0 ? snapNs / ownNs : 0.0,
            resolved);
    return rc;
  }

  // Version snap's inode block checked (verify) or copied into the
  // previous snapshot, the version read afresh so that nothing is
  // remembered before.
  Errno inodeCopy(int snap, bool verify) {
    forget(snap);
    FSOperation op;
    OpenFile* f = nullptr;
    if (Errno rc = open(snap, lmXW, &op, &f)) return rc;
    const Errno rc = verify ? f->metadata.verifyInodeWasCopied() : f->metadata.copyInodeToPrevSnapshot();
    dprintf(" copied %d valid %u", f->metadata.inodeCopiedSnapId, f->metadata.inodeCopiedSnapIdValid);
    return rc;
  }

  // Version snap read afresh with the read's flag that copies the inode
  // into the previous snapshot first, as a change of the file reads it.
  Errno inodeGetCopying(int snap) {
    forget(snap);
    FSOperation op;
    OpenFile* f = nullptr;
    if (Errno rc = op.createLockedFile(sg, FileUID{snap, ino, 0xFFFFFFFF}, OpenForTest, lmXW, &f,
                                       nullptr, 0))
      return rc;
    const Errno rc = f->metadata.getInode(0xFFFFFFFF, FileMetadata::GI_NO_STATS | FileMetadata::GI_COPY_SNAP,
                                          nullptr);
    dprintf(" copied %d valid %u", f->metadata.inodeCopiedSnapId, f->metadata.inodeCopiedSnapIdValid);
    return rc;
  }

  Errno inodeBlock(int snap) {
    Errno rc = E_OK;
    LLOpenFile* f = getSnapshotFileP(sg, snap, 1, &rc);
    RepDiskAddr a;
    if (f != nullptr) rc = f->checkInodeAddr(int(ino), &a);
    fsDiskAddr shown;
    static_cast<RepDiskAddr&>(shown) = a;
    dprintf(" addr %s", addrText(shown).c_str());
    return f == nullptr && rc == E_OK ? Errno(E_SNAP_INODE_FILE) : rc;
  }

  Errno push(int snap, int to) {
    if (snap <= 0 || to <= 0) return E_INVAL;
    return QVSPushSnapshotFile(sg, FileUID{snap, ino, 0xFFFFFFFF}, to);
  }

  Errno lookups(int snap, int64_t b, long long n, bool newer) {
    FSOperation op, keep;
    OpenFile *f = nullptr, *kept = nullptr;
    if (Errno rc = open(snap, lmRO, &op, &f)) return rc;
    if (newer) {
      const int next = getNextSnapshotId(sg, snap, nullptr);
      if (next < 0) return E_INVAL;
      if (Errno rc = open(next, lmRO, &keep, &kept)) return rc;
    }
    long long found = 0;
    Errno rc = E_OK;
    const auto t0 = std::chrono::steady_clock::now();
    for (long long i = 0; i < n && rc == E_OK; i++) {
      unsigned word = 0;
      fsDiskAddr a;
      rc = newer ? f->metadata.getSnapDataBlockDiskAddr(nullptr, b, &word, &a, nullptr)
                 : f->metadata.retrieveDataBlockDiskAddr(b, &word, &a, nullptr, 0);
      found += a.isOK();
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    dprintf(" ns %lld found %lld", static_cast<long long>(ns.count()), found);
    return rc;
  }

  Errno count(int snap) {
    FSOperation op;
    OpenFile* f = nullptr;
    long long data = 0, meta = 0;
    Errno rc = open(snap, lmRO, &op, &f);
    if (rc == E_OK) rc = f->metadata.CountSnapshotFileBytes(&data, &meta);
    dprintf(" data %lld meta %lld", data, meta);
    return rc;
  }
};

// One operation of s from *p on: false at the end of the line or for one
// it does not know (then the usage is printed).
bool step(Session& s, const char** p) {
  char op[16] = "";
  int used = 0;
  if (sscanf(*p, " %15s%n", op, &used) != 1) return false;
  *p += used;
  if (strcmp(op, "new") == 0) {
    char kind[8] = "";
    if (sscanf(*p, " %7s%n", kind, &used) != 1) return false;
    *p += used;
    dprintf("new %s: err %d\n", kind, createFileAt(s.sg, int(s.ino), kind));
    return true;
  }
  if (strcmp(op, "crash") == 0) {
    char what[8] = "";
    long long snap = 0, block = 0;
    if (sscanf(*p, " %7s %lld %lld%n", what, &snap, &block, &used) != 3) return false;
    if (strcmp(what, "move") != 0 && strcmp(what, "copy") != 0) return false;
    *p += used;
    if (snap <= 0 || snap > INT32_MAX || block < 0 || block >= MaxBlocks) {
      dprintf("crash %s %lld %lld: err %d\n", what, snap, block, E_INVAL);
      return true;
    }
    return runSnapDataCrash(s.sg, s.ino, int(snap), block, what);
  }
  if (strcmp(op, "recovery") == 0) {
    s.recovery();
    dprintf("recovery: err 0\n");
    return true;
  }
  const bool two = strcmp(op, "write") == 0 || strcmp(op, "place") == 0;  // three numbers (place: five)
  const bool one = strcmp(op, "empty") == 0 || strcmp(op, "count") == 0 || strcmp(op, "inocopy") == 0 ||
                   strcmp(op, "inoverify") == 0 || strcmp(op, "inoblock") == 0 ||
                   strcmp(op, "inoget") == 0;
  long long a = 0, b = 0, c = 0;
  const int want = two ? 3 : one ? 1 : 2;
  used = 0;
  const int got = want == 1   ? sscanf(*p, " %lld%n", &a, &used)
                  : want == 2 ? sscanf(*p, " %lld %lld%n", &a, &b, &used)
                              : sscanf(*p, " %lld %lld %lld%n", &a, &b, &c, &used);
  if (got != want) return false;
  *p += used;
  const bool snapOk = a >= 0 && a <= INT32_MAX;
  const bool blockOk = b >= 0 && b < MaxBlocks;
  Errno rc = E_INVAL;
  if (strcmp(op, "write") == 0) {
    dprintf("write %lld %lld %lld:", a, b, c);
    if (a >= 0 && a < MaxBlocks && b >= 1 && a + b <= MaxBlocks && c >= 0 && c <= INT32_MAX)
      rc = s.write(a, b, int(c));
  } else if (strcmp(op, "make") == 0) {
    dprintf("make %lld %lld:", a, b);
    if (snapOk && b >= 0 && b <= MaxGenStep) rc = s.make(int(a), uint32_t(b));
  } else if (strcmp(op, "null") == 0) {
    dprintf("null %lld %lld:", a, b);
    if (snapOk && blockOk) rc = s.setNull(int(a), b);
  } else if (strcmp(op, "place") == 0) {
    long long x = 0, l = 0;
    used = 0;
    if (sscanf(*p, " %lld %lld%n", &x, &l, &used) != 2) return false;
    *p += used;
    dprintf("place %lld %lld %lld %lld %lld:", a, b, c, x, l);
    if (snapOk && blockOk && c >= 1 && c <= 0xFFFF && x >= 0 && l >= 0 && l <= 0xFF)
      rc = s.place(int(a), b, uint32_t(c), uint64_t(x), int(l));
  } else if (strcmp(op, "empty") == 0) {
    dprintf("empty %lld:", a);
    if (snapOk) rc = s.empty(int(a));
  } else if (strcmp(op, "get") == 0 || strcmp(op, "raw") == 0) {
    dprintf("%s %lld %lld:", op, a, b);
    fsDiskAddr addr;
    int at = 0;
    if (snapOk && blockOk) rc = s.lookup(int(a), b, op[0] == 'g' ? 1 : 0, &addr, &at);
    if (snapOk && blockOk) dprintf(" addr %s", addrText(addr).c_str());
  } else if (strcmp(op, "copy") == 0) {
    dprintf("copy %lld %lld:", a, b);
    if (snapOk && blockOk) rc = s.copy(int(a), b);
  } else if (strcmp(op, "move") == 0) {
    dprintf("move %lld %lld:", a, b);
    if (snapOk && blockOk) rc = s.move(int(a), b);
  } else if (strcmp(op, "restore") == 0) {
    dprintf("restore %lld %lld:", a, b);
    if (snapOk && blockOk) rc = s.restore(int(a), b);
  } else if (strcmp(op, "time") == 0) {
    long long n = 0;
    used = 0;
    if (sscanf(*p, " %lld%n", &n, &used) != 1) return false;
    *p += used;
    dprintf("time %lld %lld %lld:", a, b, n);
    if (snapOk && blockOk && n >= 1 && n <= MaxTimedLookups) rc = s.timeResolution(int(a), b, n);
  } else if (strcmp(op, "lookups") == 0) {
    long long n = 0, w = 0;
    used = 0;
    if (sscanf(*p, " %lld %lld%n", &n, &w, &used) != 2) return false;
    *p += used;
    dprintf("lookups %lld %lld %lld %lld:", a, b, n, w);
    if (snapOk && blockOk && n >= 1 && n <= MaxTimedLookups && (w == 0 || w == 1))
      rc = s.lookups(int(a), b, n, w == 1);
  } else if (strcmp(op, "count") == 0) {
    dprintf("count %lld:", a);
    if (snapOk) rc = s.count(int(a));
  } else if (strcmp(op, "inocopy") == 0 || strcmp(op, "inoverify") == 0) {
    dprintf("%s %lld:", op, a);
    if (snapOk) rc = s.inodeCopy(int(a), op[3] == 'v');
  } else if (strcmp(op, "modsnap") == 0) {
    dprintf("modsnap %lld %lld:", a, b);
    if (snapOk && b >= 0 && b <= INT32_MAX) rc = s.modifiedIn(int(a), uint32_t(b));
  } else if (strcmp(op, "inoget") == 0) {
    dprintf("inoget %lld:", a);
    if (snapOk) rc = s.inodeGetCopying(int(a));
  } else if (strcmp(op, "inoblock") == 0) {
    dprintf("inoblock %lld:", a);
    if (snapOk) rc = s.inodeBlock(int(a));
  } else if (strcmp(op, "push") == 0) {
    dprintf("push %lld %lld:", a, b);
    if (snapOk && b >= 0 && b <= INT32_MAX) rc = s.push(int(a), int(b));
  } else {
    return false;
  }
  dprintf(" err %d\n", rc);
  return true;
}

}  // namespace

Errno snapBlockBytes(OpenFile* f, int64_t b, std::string* out) {
  FSOperation op;
  out->clear();
  if (Errno rc = op.acquireBuffer(b, lmRO, f, ACQ_FILE_BLOCK)) return rc;
  BufferDesc* d = op.activeBuf;
  int v = f->metadata.calcEOFOffset(b, 0, 0);
  int flags = 0;
  // A directory's block is read as a directory block.
  if (f->metadata.inode.isDirectory()) {
    v = std::min(v, MaxDirBlockSize);
    flags = MBV_SMALL;
  }
  if (v <= 0) return E_OK;
  if (Errno rc = d->makeBufferValid(&op, 0, v, flags)) return rc;
  if (d->dataBufP == nullptr || d->blockOffset + d->bufferOffset > 0 || d->windowEnd() < v) return E_METADATA;
  out->assign(d->dataBufP->getDataP() - d->blockOffset, size_t(v));
  return E_OK;
}

bool runSnapDataTest(const char* rest) {
  const TestFsTarget t = openTestFsTarget("snapdata", rest);
  if (t.sg == nullptr) return t.recognised;
  Session s{t.sg, uint32_t(t.ino), {}, false};
  const Errno rc = openForAllocation(t.sg, ConsoleErr);
  const char* p = t.ops;
  bool ok = true;
  if (rc != E_OK) {
    dprintf("snapdata %s: err %d\n", t.sg->volumeName(), rc);
  } else {
    while (*p != '\0' && step(s, &p)) {
    }
    for (; *p == ' '; p++) {
    }
    if (*p != '\0') {
      dprintf("usage: test snapdata sgname inode [new KIND] [write B N L] [make S G] [null S B] [place S B D X L] [empty S] [get|raw S B] "
              "[copy|move|restore S B] [count S] [time S B N] [lookups S B N W] "
              "[inocopy|inoverify|inoblock S] [push S T] [recovery] [crash move|copy S B]...\n");
      ok = false;
    }
  }
  s.unempty();
  t.sg->EndUse();
  return ok;
}
