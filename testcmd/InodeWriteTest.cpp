// "inodewrite sgname inode op...": a file's cached inode on this node,
// given a state operation by operation, written back into the live inode
// file, its flags forced and its replication changed, and the stored
// record read back. Each operation prints one line "op: err N ...".
//
//   cache        the file counted in the file cache and listed with its
//                file system's cached files, as a lock caches a file
//   init L       a fresh cached user file of level L (0 a character
//                device), empty, the descriptor's default replicas, the
//                generation of the stored record
//   gen G        the cached generation G (stored form of the value)
//   modsnap S    the latest snapshot the file changed in: S
//   size B N F S fileSize B, lastDataBlock N, nFullBlocks F, last block's
//                subblocks S
//   ptr I D S    pointer entry I := disk D sector S; ptrs: flagged "S"
//   alloc I      pointer entry I := a full block the file system's block
//                allocation map gives, on another disk than the entries of
//                the same block before it (its regions this node's, as a
//                manager's reply grants them), the change logged and the
//                map's segments written: "alloc I: err E at D:S"
//   delete       the inode's status DELETED
//   dirty        one more change not on disk
//   write        the inode written; "dirty" the count after
//   race         a write racing with one change made while it marshals
//   stale        the record address marked moved: the next write meets 116
//   flag M       forceInodeFlags(M, 0, 1); missed M: logMissingUpdate(M, 1)
//   mflag M S    forceInodeFlags(M, S, 0): the metanode's force for another
//                node
//   cflag M      the flags of mask M set in the cached inode only
//   refresh      the stored flags merged into the cached ones
//   trunc        the flags reset after a truncation to the cached size
//   repl A B C D changeReplicationFactors(A, B, C, D)
//   strict       strictAlloc
//   pdirty       the pseudo-indirect block marked dirty
//   leaf I D S   a clean leaf descriptor of index I whose block is at D:S
//   incore       the addresses the file's cached metadata holds
//   mnode        this node's metanode status for the file
//   panic        the file system panics here
//   log          log group 0 opened as the file system's log: the writes
//                and forces that follow are bracketed in it
//   update       a logged change of the inode pending in that log
//   logger       the inode update logger: listed, an update pending
//   unlog        the log closed, a pending update written with the inode
//                first, and replayed
//   begin D S    a bracketed write of a two-replica data block of the
//                inode (at sector S of disks D and D + 1) begun in that log
//                and forced, its done record never written: a replay
//                copies the block over its replicas and rewrites the inode
//   stay         the command stays until the daemon is killed: its log is
//                left to the manager's replay of a failed node's logs
//   disk         the stored record: generation, flags, level, size, checksum
//   crash W      the cached inode written, then W cut by a crash after each
//                of its disk writes under the log (InodeWriteCrash.cpp):
//                write, flag M, missed M, mflag M, steal or teststeal

#include "testcmd/InodeWriteTest.h"
#include "testcmd/LLFileTest.h"
#include "testcmd/ScratchMapOps.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "bufmgr/Buffer.h"
#include "bufmgr/PageAllocator.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "disk/Buffer.h"
#include "fs/AllocOpen.h"
#include "fs/SGAllocMap.h"
#include "fs/inodcksm.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "log/TestLog.h"
#include "log/UpdateLogger.h"
#include "openfile/FileCache.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLOpenFile.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "stripe/fsobj/SGOpenFS.h"
#include "tasking/threads/Thread.h"
#include "testcmd/AllocGrant.h"

namespace {

// Where the allocation open writes its messages: the console's errors.
constexpr int ConsoleErr = 2;
constexpr int TestLogBuffers = 3;
constexpr int TestLogBufferBytes = 4096;

struct Session {
  StripeGroup* sg;
  LLOpenFile* file;
  OpenFile* f;
  uint32_t ino;
  LogFile* log = nullptr;  // log group 0 as the file system's, from "log"

  FileMetadata& md() { return f->metadata; }
  int width() const { return sg->sgDesc.diskAddrSize; }
  int entries() const { return Inode::pointerEntries(sg->sgDesc.inodeSize, width()); }

  void dropPseudo() { dropTestIndirects(f); }

  static void reportIncore(StripeGroup* sg, const RepDiskAddr& a, int nSubblocks, void* arg) {
    printIncoreReport(sg, a, nSubblocks, arg);
  }

  Errno readStored(Buffer* buf) { return file->readInodeRecord(int32_t(ino), buf, 0, 0, nullptr); }

  Errno init(int level) { return initTestInode(sg, file, f, ino, level); }

  void setPtr(int i, uint32_t disk, uint64_t sector) {
    FileMetadata& m = md();
    if (m.pseudoIbdP == nullptr || i < 0 || i >= entries()) return;
    DiskAddrContainer c;
    c.init(m.pseudoIbdP->bufferP->getDataP() + IndirectBlockHeaderLen, width(), entries());
    c.setDA(i, DiskAddr96::make(disk, sector));
    if (i < 2) memcpy(m.inode.ptrs.slots[i], DiskAddr96::make(disk, sector).b, WIDEDASIZE);
  }

  void printStored() {
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(sg->sgDesc.inodeSize, BufInode));
    const Errno rc = buf != nullptr ? readStored(buf.get()) : E_NOMEM;
    dprintf("disk: err %d", rc);
    if (rc == E_OK) {
      const auto* h = reinterpret_cast<const InodeHeaderRec*>(buf->getDataP());
      dprintf(" gen 0x%08X flags 0x%02X status %d level %d size %lld full %lld sum %s", h->generation.get(),
              h->flags(), h->status(), h->indirectionLevel(), static_cast<long long>(h->fileSize.geti()),
              static_cast<long long>(h->nFullBlocks.geti()),
              h->checksum.get() == INODE_NO_CHECKSUM                             ? "66"
              : Inode::validateInode(h, sg->sgDesc.inodeSize) == E_OK ? "ok"
                                                                                   : "bad");
    }
    dprintf("\n");
  }

  void printFlags() {
    FileMetadata& m = md();
    dprintf(" cached 0x%02X assigned 0x%02X committed 0x%02X dirty %u\n",
            m.inode.blockCodeFlags & InodeHeaderRec::InodeFlagsMask, m.assignedInodeFlags,
            m.committedInodeFlags, m.inodeDirtyCount.load());
  }

  // A write racing with one change: a helper holds the 64-bit access
  // mutex that the write's marshal takes and makes the change once the
  // writer waits for it.
  Errno race() {
    FileMetadata& m = md();
    if (AVP == nullptr) return E_INVAL;
    std::atomic<bool> held{false};
    std::thread helper([&] {
      AVP->acquire();
      held = true;
      while ((AVP->lockWord.load() & LOCK_WAITERS) == 0) std::this_thread::yield();
      m.setInodeDirtyAndVerify(0);
      AVP->release();
    });
    while (!held) std::this_thread::yield();
    const Errno rc = m.writeInode(nullptr, 0);
    helper.join();
    return rc;
  }

  // A logged change of the inode pending: a record appended in its update
  // bracket, not on disk in the inode yet.
  Errno update() {
    FileMetadata& m = md();
    LogFile* lf = sg->lfP;
    if (lf == nullptr || m.inodeDAm == nullptr || m.inodeDAm->recDA.nReplicas == 0) return E_INVAL;
    if (Errno rc = m.beginUpdate()) return rc;
    int64_t lsn = 0;
    const Errno rc = lf->append(LogUpdateDone, singleRecord, 0, 0, &lsn, "r", &m.inodeDAm->recDA);
    if (rc != E_OK) {
      m.inodeLoggerP->cancelUpdate();
      return rc;
    }
    m.inodeLoggerP->endUpdate(lsn, lsn, 1);
    return E_OK;
  }

  // A begin record of a replicated data write of the inode, forced, with
  // no done record after it.
  Errno begin(long long disk, long long sector) {
    FileMetadata& m = md();
    const StripeGroupDesc& d = sg->sgDesc;
    if (log == nullptr || sg->lfP != log || m.inodeDAm == nullptr || m.inodeDAm->recDA.nReplicas < 2 ||
        disk < 1 || disk + 1 > d.nDiskDataItems || sector < 0 || d.sectorSize <= 0)
      return E_INVAL;
    const int nSectors = d.fullBlockSize / d.sectorSize;
    // The block lies on both disks: a replay reads and writes it there.
    for (long long k = disk; k <= disk + 1; k++) {
      const SGDiskData* dd = d.diskDataPP[k - 1];
      if (dd == nullptr || sector + nSectors > dd->nSectors) return E_INVAL;
    }
    RepDiskAddr block;
    block.append(DiskAddr96::make(uint32_t(disk), uint64_t(sector)));
    block.append(DiskAddr96::make(uint32_t(disk + 1), uint64_t(sector)));
    int64_t lsn = 0;
    if (Errno rc = log->append(LogBeginRepDataWrite, singleRecord, 0, 0, &lsn, "r24r2", &block,
                               nSectors, ino, &m.inodeDAm->recDA,
                               m.inodeDAm->nSectors))
      return rc;
    ThMutexHolder h(&log->mutex);
    return log->forceHaveLock(lsn);
  }

  // Entry i given a full block of the map, beside the replicas of its
  // block set before it. The map's change is logged in the command's log
  // (opened for it when there is none) and its segments written at once,
  // so that the disks hold the block in use whatever the command does next.
  Errno alloc(long long i, DiskAddr96* out) {
    FileMetadata& m = md();
    const int replicas = m.inode.maxDataReplicas;
    if (m.pseudoIbdP == nullptr || i < 0 || i >= entries() || replicas < 1) return E_INVAL;
    Errno rc = openForAllocation(sg, ConsoleErr);
    SGAllocMap* map = rc == E_OK ? SGAllocMap::of(sg) : nullptr;
    if (rc == E_OK && map == nullptr) rc = E_NOENT;
    for (int r = 0; rc == E_OK && map != nullptr && r < map->nRegions; r++) rc = grantRegionHere(map, r);
    if (rc != E_OK) return rc;
    // A map that logs elsewhere is another command's.
    if (map->lfP != nullptr) return E_BUSY;
    const bool ownLog = log == nullptr;
    if (ownLog && (rc = openInodeTestLog(sg, &log)) != E_OK) {
      if (log != nullptr && sg->lfP != log) removeTestLog(sg, log);
      log = nullptr;
      return rc;
    }
    fsDiskAddr beside;
    DiskAddrContainer c;
    c.init(m.pseudoIbdP->bufferP->getDataP() + IndirectBlockHeaderLen, width(), entries());
    for (long long j = i - i % replicas; j < i; j++)
      if (!c[int(j)].isNull()) beside.append(c[int(j)]);
    beside.nSubblocks = uint8_t(map->subblocksPerBlock);
    __atomic_store_n(&map->lfP, log, __ATOMIC_RELEASE);
    long long lsn = 0;
    rc = map->allocReplica(beside, -1, map->subblocksPerBlock, 1, out, &lsn);
    const Errno flushed = map->flush();
    __atomic_store_n(&map->lfP, static_cast<LogFile*>(nullptr), __ATOMIC_RELEASE);
    if (rc == E_OK) rc = flushed;
    if (rc == E_OK) setPtr(int(i), out->diskWord(), out->getSector());
    Errno replay = E_OK;
    if (ownLog) {
      const Errno closed = unlog(&replay);
      if (rc == E_OK) rc = closed != E_OK ? closed : replay;
    }
    return rc;
  }

  // The log closed and replayed, as after a crash.
  Errno unlog(Errno* replay) {
    *replay = E_OK;
    const Errno rc = closeInodeTestLog(sg, md(), log);
    if (rc != E_OK) return rc;
    log = nullptr;
    *replay = recoverLog(sg, inodeTestLogGroup(sg), inodeTestLogAddr(sg));
    return rc;
  }

  bool run(const char* op, long long a, long long b, long long c, long long d);
};

bool Session::run(const char* op, long long a, long long b, long long c, long long d) {
  FileMetadata& m = md();
  if (strcmp(op, "init") == 0) {
    dprintf("init %lld: err %d\n", a, init(int(a)));
  } else if (strcmp(op, "cache") == 0) {
    const Errno rc = f->cached ? Errno(E_ALREADY) : f->InitOpenFile(FileUID{0, ino, 0}, sg);
    dprintf("cache: err %d\n", rc);
  } else if (strcmp(op, "gen") == 0) {
    putBE32(reinterpret_cast<uint8_t*>(&m.inode.generation), uint32_t(a));
    dprintf("gen 0x%08llX: err 0\n", a);
  } else if (strcmp(op, "modsnap") == 0) {
    m.inode.fileModifiedSnapId = int32_t(a);
    dprintf("modsnap %lld: err 0\n", a);
  } else if (strcmp(op, "size") == 0) {
    m.inode.fileSize = a;
    m.lastDataBlock = b;
    m.inode.nFullBlocks = c;
    m.inode.lastBlockSubblocks = uint8_t(d);
    dprintf("size %lld: err 0\n", a);
  } else if (strcmp(op, "ptr") == 0 || strcmp(op, "ptrs") == 0) {
    setPtr(int(a), uint32_t(b) | (op[3] == 's' ? DAFlagS : 0), uint64_t(c));
    dprintf("%s %lld: err 0\n", op, a);
  } else if (strcmp(op, "alloc") == 0) {
    DiskAddr96 da = realInvDiskAddr96;
    const Errno rc = alloc(a, &da);
    dprintf("alloc %lld: err %d at %d:%llu\n", a, rc, rc == E_OK ? int(da.getDiskNum()) : 0,
            rc == E_OK ? static_cast<unsigned long long>(da.getSector()) : 0ull);
  } else if (strcmp(op, "delete") == 0) {
    m.inode.setStatus(InodeDeleted);
    dprintf("delete: err 0\n");
  } else if (strcmp(op, "dirty") == 0) {
    m.setInodeDirtyAndVerify(0);
    dprintf("dirty: err 0 dirty %u\n", m.inodeDirtyCount.load());
  } else if (strcmp(op, "write") == 0) {
    const Errno rc = m.writeInode(nullptr, 0);
    dprintf("write: err %d dirty %u\n", rc, m.inodeDirtyCount.load());
  } else if (strcmp(op, "race") == 0) {
    const Errno rc = race();
    dprintf("race: err %d dirty %u\n", rc, m.inodeDirtyCount.load());
  } else if (strcmp(op, "stale") == 0) {
    f->inodeRec.outOfBandUpdate = 1;
    dprintf("stale: err 0\n");
  } else if (strcmp(op, "flag") == 0 || strcmp(op, "missed") == 0) {
    const Errno rc = op[0] == 'f' ? m.forceInodeFlags(uint32_t(a), 0, 1) : m.logMissingUpdate(uint32_t(a), 1);
    dprintf("%s 0x%02llX: err %d", op, a, rc);
    printFlags();
  } else if (strcmp(op, "mflag") == 0) {
    const Errno rc = m.forceInodeFlags(uint32_t(a), unsigned(b), 0);
    dprintf("mflag 0x%02llX %lld: err %d", a, b, rc);
    printFlags();
  } else if (strcmp(op, "cflag") == 0) {
    {
      ThMutexHolder h(&f->objMutex);
      m.inode.blockCodeFlags |= uint8_t(FileMetadata::maskToFlags(uint32_t(a)));
      m.assignedInodeFlags |= uint32_t(a) & InodeMaskAll;
    }
    dprintf("cflag 0x%02llX: err 0", a);
    printFlags();
  } else if (strcmp(op, "refresh") == 0) {
    dprintf("refresh: err %d", m.refreshInodeFlags(nullptr));
    printFlags();
  } else if (strcmp(op, "trunc") == 0) {
    dprintf("trunc: dirtied %d", m.resetInodeFlagsAfterTrunc());
    printFlags();
  } else if (strcmp(op, "repl") == 0) {
    FileMetadata::ReasonCodeInfo r;
    const Errno rc = m.changeReplicationFactors(int(a), int(b), int(c), int(d), &r);
    dprintf("repl: err %d reason %d %d %d replicas %d %d %d %d ptrs %d %d %d %d", rc, r.code, r.value1, r.value2,
            m.inode.currentDataReplicas, m.inode.maxDataReplicas, m.inode.currentMetadataReplicas,
            m.inode.maxMetadataReplicas, m.dataPtrsPerInode, m.indPtrsPerInode, m.dataBlocksPerIndirectBlock,
            m.indPtrsPerIndirectBlock);
    printFlags();
  } else if (strcmp(op, "pdirty") == 0) {
    if (m.pseudoIbdP != nullptr && (m.pseudoIbdP->indDirty.fetch_or(1) & 1) == 0) m.dirtyIndBufs.fetch_add(1);
    dprintf("pdirty: err 0\n");
  } else if (strcmp(op, "leaf") == 0) {
    indBlockDesc* ld = nullptr;
    const Errno rc = m.getIndirectDescriptor(INDLEV_LEAF, a, IBD_CREATE, &ld, nullptr);
    if (rc == E_OK) {
      ld->assignedIndDA = fsDiskAddr();
      ld->assignedIndDA.append(DiskAddr96::make(uint32_t(b), uint64_t(c)));
      m.releaseIndirectBlock(ld);
    }
    dprintf("leaf %lld: err %d\n", a, rc);
  } else if (strcmp(op, "incore") == 0) {
    int n = 0;
    dprintf("incore:");
    const Errno rc = m.recordIncoreMetadata(sg, reportIncore, &n);
    dprintf(" err %d count %d\n", rc, n);
  } else if (strcmp(op, "strict") == 0) {
    dprintf("strict: %d\n", m.strictAlloc());
  } else if (strcmp(op, "panic") == 0) {
    sg->SGPanic(__FILE__, __LINE__, E_PANIC, E_PANIC, 0);
    dprintf("panic: err 0\n");
  } else if (strcmp(op, "mnode") == 0) {
    f->objMutex.acquire();
    const int st = f->mnodeLk.getMetanodeStatus();
    f->objMutex.release();
    dprintf("mnode: %s\n", mnodeStatusName(f->mnodeStatusIs(ACTIVE_MN) ? ACTIVE_MN : st));
  } else if (strcmp(op, "log") == 0) {
    const Errno rc = log == nullptr ? openInodeTestLog(sg, &log) : Errno(E_BUSY);
    if (rc != E_OK && log != nullptr && sg->lfP != log) {
      removeTestLog(sg, log);
      log = nullptr;
    }
    dprintf("log: err %d\n", rc);
  } else if (strcmp(op, "update") == 0) {
    dprintf("update: err %d\n", update());
  } else if (strcmp(op, "logger") == 0) {
    const UpdateLogger& lg = *m.inodeLoggerP;
    ThMutexHolder h(&UpdateLogger::classMutex);
    dprintf("logger: listed %d pending %d\n", int(lg.listed()), int(lg.lastUpdateLsn > lg.doneLsn));
  } else if (strcmp(op, "unlog") == 0) {
    Errno replay = E_OK;
    const Errno rc = log != nullptr ? unlog(&replay) : Errno(E_INVAL);
    dprintf("unlog: err %d replay %d\n", rc, replay);
  } else if (strcmp(op, "begin") == 0) {
    dprintf("begin %lld %lld: err %d\n", a, b, begin(a, b));
  } else if (strcmp(op, "stay") == 0) {
    // Only a kill of the daemon ends it: the log is never closed.
    for (;;) Thread::delayFor(HiResTime(1000000000), 0, "inodewrite staying with its log");
  } else if (strcmp(op, "disk") == 0) {
    printStored();
  } else {
    dprintf("unknown operation \"%s\"\n", op);
    return false;
  }
  return true;
}

const ScratchOpArity Arity[] = {{"size", 4}, {"repl", 4},   {"ptr", 3},    {"ptrs", 3},  {"leaf", 3}, {"mflag", 2},
                                {"begin", 2}, {"alloc", 1},
                                {"init", 1}, {"gen", 1},    {"modsnap", 1}, {"flag", 1},   {"missed", 1}, {"cflag", 1}};

// "crash WHAT", and a mask after every WHAT but write, steal and teststeal.
bool crash(StripeGroup* sg, OpenFile* f, const char** p) {
  char what[16];
  int n = 0;
  if (sscanf(*p, " %15s%n", what, &n) != 1) return false;
  *p += n;
  long long mask = 0;
  if (strcmp(what, "write") != 0 && strcmp(what, "steal") != 0 && strcmp(what, "teststeal") != 0) {
    if (sscanf(*p, " %lli%n", &mask, &n) != 1) return false;
    *p += n;
  }
  if (runInodeWriteCrash(sg, f, what, uint32_t(mask))) return true;
  dprintf("unknown crash \"%s\"\n", what);
  return false;
}

}  // namespace

void dropTestIndirects(OpenFile* f) {
  FileMetadata& m = f->metadata;
  if (m.pseudoIbdP != nullptr && (m.pseudoIbdP->indDirty.fetch_and(~1u) & 1)) m.dirtyIndBufs.fetch_sub(1);
  m.discardIndirects(0, INT64_MAX, 0);
}

Errno initTestInode(StripeGroup* sg, LLOpenFile* ifile, OpenFile* f, uint32_t ino, int level, int replicas) {
  if (replicas < 0 || replicas > MAX_REPLICAS) return E_INVAL;
  dropTestIndirects(f);
  FileMetadata& m = f->metadata;
  const int width = sg->sgDesc.diskAddrSize;
  const int entries = Inode::pointerEntries(sg->sgDesc.inodeSize, width);
  std::unique_ptr<Buffer> buf(Buffer::newBuffer(sg->sgDesc.inodeSize, BufInode));
  if (buf == nullptr) return E_NOMEM;
  if (Errno rc = ifile->readInodeRecord(int32_t(ino), buf.get(), 0, 0, nullptr)) return rc;
  const auto* stored = reinterpret_cast<const InodeHeaderRec*>(buf->getDataP());
  m.invalidateInodeHeader();
  CachedInodeHeader& h = m.inode;
  h = CachedInodeHeader{};
  h.levelStatus = uint8_t(level << InodeHeaderRec::InodeLevelShift | InodeUserFile);
  h.mode = level == 0 ? InodeModeCharDev | 0600 : 0x81A4;
  const int code = __builtin_ctz(unsigned(sg->sgDesc.subblocksPerFullBlock));
  h.blockCodeFlags = uint8_t(code << InodeHeaderRec::InodeBlockCodeShift);
  h.currentDataReplicas = uint8_t(sg->sgDesc.defaultDataReplicas);
  h.maxDataReplicas = uint8_t(sg->sgDesc.defaultMaxDataReplicas);
  h.currentMetadataReplicas = uint8_t(sg->sgDesc.defaultMetadataReplicas);
  h.maxMetadataReplicas = uint8_t(sg->sgDesc.defaultMaxMetadataReplicas);
  if (replicas != 0) {
    h.currentDataReplicas = h.maxDataReplicas = h.currentMetadataReplicas = h.maxMetadataReplicas =
        uint8_t(replicas);
  }
  h.nlink = 1;
  memcpy(&h.generation, stored->generation.b, 4);
  h.checksum = INODE_NO_CHECKSUM;
  for (int i = 0; i < 2; i++) memcpy(h.ptrs.slots[i], realInvDiskAddr96.b, WIDEDASIZE);
  h.hdrComplete = civComplete;
  f->setInodeValid(true);
  m.lastDataBlock = -1;
  m.assignedInodeFlags = m.committedInodeFlags = 0;
  m.inodeDirtyCount.store(0);
  m.inodeDAm = &f->inodeRec;
  const IndGeometry g = IndGeometry::of(level, entries, (sg->sgDesc.indirectBlockSize - IndirectBlockHeaderLen) / width,
                                        h.maxDataReplicas, h.maxMetadataReplicas);
  m.dataPtrsPerInode = g.dataPtrsPerInode;
  m.indPtrsPerInode = g.indPtrsPerInode;
  m.dataBlocksPerIndirectBlock = g.dataBlocksPerIndirectBlock;
  m.indPtrsPerIndirectBlock = g.indPtrsPerIndirectBlock;
  if (level == 0) return E_OK;
  // The pseudo-indirect block holds the inode's pointers: all NULL.
  if (Errno rc = m.makePseudoIndirect(level, h.generation, 1)) return rc;
  indBlockDesc* d = m.pseudoIbdP;
  {
    ThMutexHolder hd(&d->objMutex);
    d->lk.status = lkValid;
  }
  m.releaseIndirectBlock(d);
  return E_OK;
}

int inodeTestLogGroup(StripeGroup* sg) {
  {
    ThMutexHolder h(&sg->descMutex);
    const StripeGroupDesc& d = sg->sgDesc;
    for (int i = 0; d.logDataP != nullptr && i < d.nLogDataItems; i++)
      if (d.logDataP[i].logGroupNum == 0) return 0;
  }
  return sg->sgMgrData.logGroupNum;
}

RepDiskAddr inodeTestLogAddr(StripeGroup* sg) {
  const int g = inodeTestLogGroup(sg);
  return g >= 0 ? logGroupReplicas(sg, g) : RepDiskAddr();
}

Errno openInodeTestLog(StripeGroup* sg, LogFile** lf) {
  *lf = nullptr;
  if (inodeTestLogGroup(sg) < 0)
    if (Errno rc = takeOwnLogGroup(sg)) return rc;
  const int g = inodeTestLogGroup(sg);
  const RepDiskAddr at = inodeTestLogAddr(sg);
  if (at.nReplicas == 0) return E_NODEV;
  return installTestLog(sg, g, at, TestLogBuffers, TestLogBufferBytes, lf);
}

Errno closeInodeTestLog(StripeGroup* sg, FileMetadata& m, LogFile* lf) {
  // A logged change still pending reaches the disk with the inode first;
  // one that cannot keeps the log the file system's, and the logger with it.
  if (m.inodeLoggerP->listed() && sg->lfP == lf) m.writeInode(nullptr, 0);
  if (m.inodeLoggerP->listed()) return E_BUSY;
  removeTestLog(sg, lf);
  m.inodeLoggerP->cleanup(0);
  return E_OK;
}

void printIncoreReport(StripeGroup*, const RepDiskAddr& a, int nSubblocks, void* arg) {
  for (int k = 0; k < a.nReplicas; k++)
    dprintf(" %d:%lld", a.addrs[k].getDiskNum(), static_cast<long long>(a.addrs[k].getSector()));
  dprintf(" (%d)", nSubblocks);
  ++*static_cast<int*>(arg);
}

bool runInodeWriteTest(const char* rest) {
  const TestFsTarget t = openTestFsTarget("inodewrite", rest);
  if (t.sg == nullptr) return t.recognised;
  StripeGroup* sg = t.sg;
  const int ino = t.ino;
  OpenFile* f = nullptr;
  if (const Errno rc = openFileHold(sg, uint32_t(ino), &f)) {
    dprintf("inodewrite %s: err %d\n", sg->volumeName(), rc);
    sg->EndUse();
    return true;
  }
  f->objMutex.release();
  bool ok = true;
  {
    Session s{sg, sg->fsP->inodeFileP, f, uint32_t(ino)};
    ok = runScratchOps("inodewrite", t.ops, Arity, sizeof Arity / sizeof Arity[0], {true, true},
                       [&](const char* op, const long long* a, const char** rest) {
                         if (strcmp(op, "init") != 0 && strcmp(op, "disk") != 0 && strcmp(op, "cache") != 0 &&
                             !f->isInodeValid()) {
                           dprintf("%s: no cached inode\n", op);
                           return true;
                         }
                         if (strcmp(op, "crash") == 0) return crash(sg, f, rest);
                         return s.run(op, a[0], a[1], a[2], a[3]);
                       });
    // The cached state goes with the command: nothing of it stays behind,
    // the log neither. A logged update that the log's close could not write
    // leaves its inode to the release, which writes it as a file leaving
    // the cache is written.
    if (s.log != nullptr) {
      Errno replay;
      s.unlog(&replay);
    }
    if (!f->metadata.inodeLoggerP->listed()) {
      s.dropPseudo();
      f->metadata.invalidateInodeHeader();
      f->metadata.inodeDAm = nullptr;
      f->metadata.inodeDirtyCount.store(0);
      f->setInodeValid(false);
      f->inodeRec.setToNULL();
    }
  }
  // A file "cache" cached and no steal took leaves the cache with it.
  if (f->cached) (void)RemoveOpenFile(f, FINAL_CHANCE);
  ReleaseUncachedFile(f);
  sg->EndUse();
  return ok;
}
