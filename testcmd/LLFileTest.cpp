// "llfile sgname inode op...": a scratch system file of an open file
// system, its inode the given record of the live inode file, driven by the
// operations named in turn. Its blocks come from a format-time map over the
// last quarter of each disk, which a laid-out file system leaves unused.
// Each operation prints one line "op arg: err N" with what it found.
//
//   create S     a new empty file of blocks of S subblocks, default replicas
//   append N     N blocks appended, block b filled with byte b
//   appendnb N   N blocks appended without data
//   rootdir      a root directory's first block appended as a format
//                appends it, and read back: its check, its entries and
//                what ".." names
//   acldata      an empty ACL file's first block appended as a format
//                appends it, and read back: its header and the free run
//                that follows it
//   logcreate D  a recovery log made as a format makes it, on disk D
//                (the file's own create): its generation, data sectors and
//                block 0's address, then the log probed as a recovery
//                probes it
//   inodefmt     the file's blocks past its first written as a format
//                writes a new inode file's, from the block of free inodes;
//                read back, the inodes that check as free with generation 1
//   trunc N      N blocks removed
//   sync         the file made durable
//   reopen       the file read back from its stored inode
//   get B        block B's address
//   gets B N     N addresses from block B
//   put B        block 0's address stored at block B, the tree grown to it
//   mgrput X P   the manager's update message (service 5 type 0) applied
//                to the file: pointer P of level-1 block X made block 0's
//                address; 22 when the block has no pointer P
//   selfput X P  the same update sent by this node
//   mgrlevel     the manager's update announcing a level one higher: the
//                file's inode read again from its record
//   mgrfail L    the manager's failure update (type 2): the stored inode,
//                its first L bytes sent as the image, no addresses
//   mgrstat F    the manager's inode-state update (type 1) with flags F;
//                the inode's flags after it
//   fmtversion V the file system's format version taken as V (until the
//                command ends)
//   read B       block B read (flag 1), its bytes checked
//   write B      block B written with byte B
//   dump         the file's dump
//   fill         the page pool filled until the file's indirect block lost
//                its buffer to the stealer
//   iread B      block B of the live inode file read, every inode checked
//   sread S B F  block B of snapshot S's inode file read with flags F
//   srec S I     inode I read through snapshot S's inode file
//   recread M N  N reads of the inode (record inode of the inode file): M 0
//                its sectors' replicated read, 1 through its cached
//                address, 2 through the lookup; the time they took
//   crash WHAT   the file cut after every write of a change (LLFileCrash.cpp);
//                snapcopy, snapmove: a snapshot's inode block (LLFileSnapshotCrash.cpp)
//   fuzz S R     R rounds of damaged metadata under its decoders, seed S
//                (LLFileFuzz.cpp)
//   snapcopy, snapmove, snapcheck, snapaddr, wascopied, snapstatus, snapshare,
//   snaprace     the snapshots' inode blocks (LLFileSnapshots.cpp)
//   smash B      every replica of block B overwritten with bytes that no
//                record check takes
//   allocs       the file's replicas against those its map handed out
//   repair, nometa, recovering, tick, iflags, metastate
//                the file's repair (LLFileRepair.cpp); its records are
//                valid when all their bytes are equal
//   crash repair a repair cut after every write (LLFileRepairCrash.cpp)

#include "testcmd/LLFileTest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "bufmgr/PageAllocator.h"
#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/DumpOutput.h"
#include "dir/DirFormat.h"
#include "dir/Direct.h"
#include "disk/Buffer.h"
#include "disk/Disk.h"
#include "disk/DiskSched.h"
#include "fs/InodeFormat.h"
#include "fs/SysFileFormat.h"
#include "fs/inodcksm.h"
#include "fs/llalloc.h"
#include "inode/AclDataFile.h"
#include "inode/FileSystem.h"
#include "inode/IndBlockDesc.h"
#include "inode/LLMsgs.h"
#include "inode/LLOpenFile.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "log/TestLog.h"
#include "stripe/SGLogPlacement.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "stripe/format/FormatLog.h"
#include "stripe/format/InodeFormatWork.h"

namespace {

constexpr int ConsoleErr = 2;
constexpr size_t FillMaxBuffers = 1 << 16;
constexpr int FillBufferBytes = 65536;
constexpr int FillMaxPasses = 30;

// The descriptors on the file's list and the file's shape.
void shape(const LLOpenFile* f) {
  int n = 0;
  for (IndBlockLink* l = f->LLindBlockListP.nextIndBlockP; l != &f->LLindBlockListP; l = l->nextIndBlockP)
    n++;
  dprintf(" level %d size %lld descs %d", f->level(), static_cast<long long>(f->fileSize()), n);
}

void addr(const RepDiskAddr& a) {
  if (a.isNULL()) {
    dprintf(" NULL");
    return;
  }
  for (int k = 0; k < a.nReplicas && k < MAX_REPLICAS; k++)
    dprintf(" %d:%lld", a.addrs[k].getDiskNum(), static_cast<long long>(a.addrs[k].getSector()));
}

struct Session {
  StripeGroup* sg;
  LLOpenFile* inodeFile;
  int ino;
  LLRecordingMap* map;
  std::unique_ptr<LLOpenFile> file;
  int32_t savedFmtVersion = -1;  // the descriptor's, while "fmtversion" changed it

  std::unique_ptr<Buffer> block(int fill) const {
    std::unique_ptr<Buffer> b(Buffer::newBuffer(file->dataBytesPerFileBlock, BufLLData));
    if (b != nullptr) memset(b->getDataP(), fill & 0xFF, size_t(file->dataBytesPerFileBlock));
    return b;
  }

  // Page-pool buffers taken, none of them stealable, until one of the
  // file's indirect-block buffers was stolen or the pool gave no more; then
  // given back. The steals it saw.
  int fillPool() const {
    const int before = __atomic_load_n(&file->LLindStealCount, __ATOMIC_RELAXED);
    std::vector<bufmgr::Buffer*> held;
    while (__atomic_load_n(&file->LLindStealCount, __ATOMIC_RELAXED) == before &&
           held.size() < FillMaxBuffers) {
      bufmgr::Buffer* b = bufmgr::newBuffer(FillBufferBytes, BufTemp, bufmgr::StealNeverFallBack,
                                            nullptr, 0, FillMaxPasses);
      if (b == nullptr) break;
      held.push_back(b);
    }
    for (bufmgr::Buffer* b : held) delete b;
    return __atomic_load_n(&file->LLindStealCount, __ATOMIC_RELAXED) - before;
  }

  int64_t diskReads() const {
    int64_t n = 0;
    sg->forEachDisk([&n](const Disk& d) {
      if (d.schedP != nullptr)
        for (int t = 0; t < N_BUFFER_TYPES; t++)
          n += __atomic_load_n(&d.schedP->opsByBufferType[t][0], __ATOMIC_RELAXED);
    });
    return n;
  }

  // n reads of this file's inode, the record ino of the inode file: 0 the
  // replicated read of its sectors alone, 1 the record read through the
  // address cached for it, 2 the record read through the lookup of its
  // block. The time the reads took and the disk reads they made.
  void recRead(int mode, long long n) const {
    int32_t size = sg->sgDesc.inodeSize;
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(size, BufLLData));
    LLCachedRecAddr rec;
    Errno rc = buf != nullptr && mode >= 0 && mode <= 2 && n > 0 ? E_OK : Errno(E_INVAL);
    if (rc == E_OK)
      rc = inodeFile->readRecord(ino, buf.get(), 0, size, Inode::validateInodeCB, &size, &rec);
    long long done = 0;
    const int64_t reads = diskReads();
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (; rc == E_OK && done < n; done++) {
      if (mode == 0)
        rc = sg->readRepDA(rec.recDA, rec.nSectors, buf.get(), 0, Inode::validateInodeCB, &size);
      else
        rc = inodeFile->readRecord(ino, buf.get(), 0, size, Inode::validateInodeCB, &size,
                                   mode == 1 ? &rec : nullptr);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const long long ns = (t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec);
    rec.detach();
    dprintf("recread %d %lld: err %d reads %lld disk reads %lld ns %lld\n", mode, n, rc, done,
            static_cast<long long>(diskReads() - reads), ns);
  }

  // A type 0 message of the file's system-file update built as a sender
  // would, decoded as a receiver does and applied.
  Errno applyUpdate(const char* op, long long x, long long slot) {
    ClusterConfiguration* cc = sg->clusterCfg();
    if (cc == nullptr || file == nullptr) return E_CANCELED;
    LLMsgIndBlockUpdate m;
    m.hdr.sgId[0] = sg->id.words[0];
    m.hdr.sgId[1] = sg->id.words[1];
    m.hdr.inodeNum = ino;
    m.nFullBlocks = int64_t(file->hdr()->nFullBlocks.get());
    m.indirectionLevel = uint32_t(file->level() + (strcmp(op, "mgrlevel") == 0 ? 1 : 0));
    m.indLevel = INDLEV_LEAF;
    m.indIndex = x;
    m.nEntries = strcmp(op, "mgrlevel") == 0 ? 0 : 1;
    if (m.nEntries == 1) {
      m.entries[0].slot = uint32_t(slot);
      if (Errno rc = file->getBlockAddr(0, &m.entries[0].addr, GbaMayWait)) return rc;
    }
    const int len = LLMsgIndBlockUpdateBytes + int(m.nEntries * sizeof(LLAddrUpdate));
    if (Errno rc = llImportMsg(llMsgIndBlockUpdate, reinterpret_cast<char*>(&m), len, LLPeer{},
                               nullptr))
      return rc;
    NodeIncarnation sender = manager();
    if (strcmp(op, "selfput") == 0) sender.init(cc, cc->myAddr);
    return file->indBlockUpdate(sender, &m);
  }

  NodeIncarnation manager() const {
    NodeIncarnation m;
    m.init(sg->clusterCfg(), sg->knownManager());
    return m;
  }

  Errno applyStat(long long flags) {
    if (sg->clusterCfg() == nullptr || file == nullptr) return E_CANCELED;
    LLMsgInodeStatUpdate m{};
    m.hdr.inodeNum = ino;
    m.statFlags = uint8_t(flags);
    m.currentMetadataReplicas = file->hdr()->currentMetadataReplicas;
    m.currentDataReplicas = file->hdr()->currentDataReplicas;
    if (Errno rc = llImportMsg(llMsgInodeStatUpdate, reinterpret_cast<char*>(&m), int(sizeof m),
                               LLPeer{}, nullptr))
      return rc;
    return file->inodeStatUpdate(manager(), &m);
  }

  Errno applyFailure(long long imageLen) {
    const int32_t inodeSize = sg->sgDesc.inodeSize;
    if (sg->clusterCfg() == nullptr || file == nullptr || imageLen < 0 || imageLen > inodeSize)
      return E_INVAL;
    int32_t size = inodeSize;
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(inodeSize, BufLLData));
    if (buf == nullptr) return E_NOMEM;
    if (Errno rc = inodeFile->readRecord(ino, buf.get(), 0, size, Inode::validateInodeCB, &size,
                                         nullptr))
      return rc;
    const size_t fixed = sizeof(LLMsgFailureUpdate);
    std::vector<char> body(fixed + size_t(imageLen) + 4, 0);
    auto* m = reinterpret_cast<LLMsgFailureUpdate*>(body.data());
    m->hdr.inodeNum = ino;
    m->inodeLength = uint32_t(imageLen);
    memcpy(body.data() + fixed, buf->getDataP(), size_t(imageLen));
    LLPeer peer;
    peer.version = LLFailureTrailerVersion + 1;
    uint32_t flags = 0;
    if (Errno rc = llImportMsg(llMsgFailureUpdate, body.data(), int(body.size()), peer, &flags))
      return rc;
    return file->failureUpdate(manager(), m, body.data() + fixed,
                               reinterpret_cast<const LLAddrUpdate*>(body.data() + fixed + imageLen),
                               flags);
  }

  // QVSInitRootDir into the file, the block read back and bound as a
  // directory's block.
  void rootDir() {
    const int len = file->dataBytesPerFileBlock;
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(len, BufLLData));
    Errno rc = buf != nullptr ? QVSInitRootDir(sg, *file, buf.get()) : Errno(E_NOMEM);
    dprintf("rootdir: err %d", rc);
    if (rc != E_OK) return;
    std::unique_ptr<Buffer> back(Buffer::newBuffer(len, BufLLData));
    const int64_t b = file->fileSize() / len - 1;
    rc = back != nullptr ? file->readBlock(b, back.get(), LLReadLock, nullptr, nullptr) : Errno(E_NOMEM);
    const StripeGroupDesc& d = sg->sgDesc;
    DirLayout l;
    l.init(d.metadataAtomicSectorSize, d.subblockSize, d.subblocksPerDirBlock, d.dirAlignmentShift,
           d.diskAddrSize);
    Direct dir;
    if (rc == E_OK)
      rc = dir.dinitContig(&l, sg, FileUID{SNAPID_ROOT, uint32_t(INODENUM_ROOT_DIR), 1}, b, back->getDataP(), len, 1);
    FileUID parent;
    unsigned mode = 0;
    int64_t overflow = 0;
    if (rc == E_OK) rc = dir.dsearch("..", foldName(".."), &parent, &mode, &overflow);
    if (rc != E_OK) {
      dprintf(" back: err %d", rc);
      return;
    }
    dprintf(" check %d entries %d \"..\" inode %u gen %u", dir.check(), dir.header()->nEntries.get(),
            parent.inodeNum, parent.gen);
  }

  // AclDataFile::initFile into the file, its first block read back.
  void aclData() {
    const int len = file->dataBytesPerFileBlock;
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(len, BufLLData));
    Errno rc = buf != nullptr ? AclDataFile::initFile(sg, *file, buf.get()) : Errno(E_NOMEM);
    dprintf("acldata: err %d", rc);
    if (rc != E_OK) return;
    std::unique_ptr<Buffer> back(Buffer::newBuffer(len, BufLLData));
    rc = back != nullptr ? file->readBlock(0, back.get(), LLReadLock, nullptr, nullptr) : Errno(E_NOMEM);
    if (rc != E_OK) {
      dprintf(" back: err %d", rc);
      return;
    }
    const auto* h = reinterpret_cast<const AclFileHeaderRec*>(back->getDataP());
    const auto* m = reinterpret_cast<const AclFreeMarkRec*>(back->getDataP() + sizeof *h);
    dprintf(" blocks %lld magic 0x%08x version %u used %u free 0x%04x run %u", static_cast<long long>(file->fileSize() / len),
            h->magic.get(), h->version.get(), h->usedUnits.get(), m->flags.get(), m->runBytes.get());
  }

  // llCreateLog of the file on disk, the new log probed through its block 0.
  void logCreate(int disk) {
    const StripeGroupDesc& d = sg->sgDesc;
    Errno rc = E_OK;
    std::unique_ptr<Buffer> buf;
    if (fresh(&rc)) {
      buf.reset(Buffer::newBuffer(d.dataBytesPerFullBlock, BufLogData));
      if (buf == nullptr) rc = E_NOMEM;
    }
    uint32_t gen = 0;
    DiskAddr96 da0;
    int sectors = 0;
    if (rc == E_OK) rc = llCreateLog(sg, *file, buf.get(), map, ino, disk, d.logFileSize, &gen, &da0, &sectors);
    dprintf("logcreate %d: err %d", disk, rc);
    if (rc != E_OK) return;
    RepDiskAddr rda;
    rda.nReplicas = 1;
    rda.addrs[0] = da0;
    dprintf(" gen %u sectors %d at", gen, sectors);
    addr(rda);
    LogFile probe;
    LogFile::RecoveryNeed need = LogFile::logDirty;
    rc = probe.probeForRecovery(sg, -1, rda, &need);
    dprintf(" probe: err %d need %d", rc, int(need));
  }

  // formatInodeFileBlocks over the file, its blocks read back.
  void inodeFormat() {
    const StripeGroupDesc& d = sg->sgDesc;
    const int len = file->dataBytesPerFileBlock;
    const int perBlock = llRecordsPerBlock(d.sectorSize, d.subblockSize, file->subblocksPerFileBlock, d.inodeSize);
    const int64_t nBlocks = file->fileSize() / len;
    std::unique_ptr<Buffer> buf(Buffer::newBuffer(len, BufLLData));
    Errno rc = buf != nullptr ? E_OK : Errno(E_NOMEM);
    if (rc == E_OK) {
      formatFreeInodeBlock(buf->getDataP(), len, perBlock, d.inodeSize, d.diskAddrSize, 1);
      rc = formatInodeFileBlocks(sg, -1, file.get(), buf.get(), nBlocks);
    }
    dprintf("inodefmt: err %d", rc);
    if (rc != E_OK) return;
    long long inodes = 0, free = 0;
    for (int64_t b = 1; b < nBlocks && rc == E_OK; b++) {
      if ((rc = file->readBlock(b, buf.get(), LLReadLock, nullptr, nullptr)) != E_OK) break;
      for (int i = 0; i < perBlock; i++, inodes++) {
        const char* image = buf->getDataP() + int64_t(i) * d.inodeSize;
        const auto* h = reinterpret_cast<const InodeHeaderRec*>(image);
        if (Inode::validateInode(image, d.inodeSize) == E_OK && h->status() == InodeDeleted &&
            h->generation.get() == 1)
          free++;
      }
    }
    dprintf(" blocks %lld inodes %lld free %lld", static_cast<long long>(nBlocks - 1), inodes, free);
    if (rc != E_OK) dprintf(" back: err %d", rc);
  }

  bool fresh(Errno* rc) {
    file.reset(new LLOpenFile(sg, inodeFile, rc));
    if (file == nullptr) *rc = E_NOMEM;
    return *rc == E_OK;
  }

  // One operation; false when the words do not make one.
  bool run(const char* op, long long a, long long b, long long c) {
    Errno rc = E_OK;
    if (strcmp(op, "create") == 0) {
      if (fresh(&rc)) {
        const int r = sg->sgDesc.defaultMetadataReplicas;
        rc = file->create(ino, SNAPID_ROOT, map, int(a), r, r, INDIRECTION_DIRECT, -1);
        // Records are blocks, as an opened file's.
        if (rc == E_OK) {
          file->recordSize = LLOpenFile::effBlockSize(sg->sgDesc.subblockSize, int(a));
          file->recordSectors = file->recordSize / sg->sgDesc.sectorSize;
          file->recordsPerBlock = 1;
        }
      }
      dprintf("create %lld: err %d", a, rc);
    } else if (strcmp(op, "recread") == 0) {
      recRead(int(a), b);
      return true;
    } else if (strcmp(op, "logcreate") == 0) {
      logCreate(int(a));
    } else if (file == nullptr && strcmp(op, "iread") != 0 && strcmp(op, "sread") != 0 &&
               strcmp(op, "srec") != 0) {
      dprintf("%s: no file\n", op);
      return true;
    } else if (strcmp(op, "append") == 0 || strcmp(op, "appendnb") == 0) {
      for (long long i = 0; i < a && rc == E_OK; i++) {
        const int64_t next = file->fileSize() / file->dataBytesPerFileBlock;
        std::unique_ptr<Buffer> buf = op[6] == '\0' ? block(int(next)) : nullptr;
        rc = file->append(buf.get(), nullptr);
      }
      dprintf("%s %lld: err %d", op, a, rc);
    } else if (strcmp(op, "rootdir") == 0) {
      rootDir();
    } else if (strcmp(op, "acldata") == 0) {
      aclData();
    } else if (strcmp(op, "inodefmt") == 0) {
      inodeFormat();
    } else if (strcmp(op, "trunc") == 0) {
      for (long long i = 0; i < a && rc == E_OK; i++) rc = file->trunc();
      dprintf("trunc %lld: err %d", a, rc);
    } else if (strcmp(op, "sync") == 0) {
      dprintf("sync: err %d", file->sync());
    } else if (strcmp(op, "reopen") == 0) {
      if (fresh(&rc)) rc = file->open(ino, SNAPID_ROOT, -1, nullptr);
      if (rc == E_OK) rc = file->useAllocator(map);
      dprintf("reopen: err %d", rc);
    } else if (strcmp(op, "get") == 0) {
      RepDiskAddr da;
      rc = file->getBlockAddr(a, &da, GbaMayWait);
      dprintf("get %lld: err %d", a, rc);
      addr(da);
    } else if (strcmp(op, "put") == 0) {
      // Block 0's address stored again at block a: the tree grows to it.
      RepDiskAddr da;
      rc = file->getBlockAddr(0, &da, GbaMayWait);
      if (rc == E_OK) rc = file->putBlockAddr(a, da, nullptr);
      dprintf("put %lld: err %d", a, rc);
    } else if (strcmp(op, "mgrput") == 0 || strcmp(op, "selfput") == 0 ||
               strcmp(op, "mgrlevel") == 0) {
      rc = applyUpdate(op, a, b);
      dprintf("%s: err %d", op, rc);
    } else if (strcmp(op, "mgrfail") == 0) {
      dprintf("mgrfail %lld: err %d", a, applyFailure(a));
    } else if (strcmp(op, "mgrstat") == 0) {
      rc = applyStat(a);
      dprintf("mgrstat %lld: err %d flags %d", a, rc, file != nullptr ? file->hdr()->flags() : -1);
    } else if (strcmp(op, "fmtversion") == 0) {
      ThMutexHolder h(&sg->descMutex);
      if (savedFmtVersion < 0) savedFmtVersion = sg->sgDesc.curFmtVersion;
      sg->sgDesc.curFmtVersion = int32_t(a);
      dprintf("fmtversion %lld: was %d", a, savedFmtVersion);
    } else if (strcmp(op, "gets") == 0) {
      LLAddrUpdate u[64];
      int64_t index = -1;
      rc = b > 0 && b <= 64 ? file->getBlockAddrs(a, &index, int(b), u) : Errno(E_INVAL);
      dprintf("gets %lld %lld: err %d index %lld", a, b, rc, static_cast<long long>(index));
    } else if (strcmp(op, "read") == 0) {
      std::unique_ptr<Buffer> buf = block(0xEE);
      rc = buf != nullptr ? file->readBlock(a, buf.get(), LLReadLock, nullptr, nullptr) : Errno(E_NOMEM);
      bool same = rc == E_OK;
      for (int i = 0; same && i < file->dataBytesPerFileBlock; i++)
        same = uint8_t(buf->getDataP()[i]) == uint8_t(a);
      dprintf("read %lld: err %d data %s", a, rc, same ? "ok" : "differs");
    } else if (strcmp(op, "write") == 0) {
      std::unique_ptr<Buffer> buf = block(int(a));
      dprintf("write %lld: err %d", a, buf != nullptr ? file->writeBlock(a, buf.get()) : Errno(E_NOMEM));
    } else if (strcmp(op, "iread") == 0) {
      std::unique_ptr<Buffer> buf(Buffer::newBuffer(inodeFile->dataBytesPerFileBlock, BufLLData));
      rc = buf != nullptr ? inodeFile->readBlock(a, buf.get(), LLReadLock | LLReadValidateInodes,
                                                 nullptr, nullptr)
                          : Errno(E_NOMEM);
      dprintf("iread %lld: err %d\n", a, rc);
      return true;
    } else if (strcmp(op, "sread") == 0 || strcmp(op, "srec") == 0) {
      Errno openErr = E_OK;
      LLOpenFile* f = getSnapshotFileP(sg, int(a), 1, &openErr);
      std::unique_ptr<Buffer> buf(Buffer::newBuffer(inodeFile->dataBytesPerFileBlock, BufLLData));
      if (f == nullptr || buf == nullptr)
        rc = f == nullptr ? openErr : Errno(E_NOMEM);
      else if (strcmp(op, "sread") == 0)
        rc = f->readBlock(b, buf.get(), int(c), nullptr, nullptr);
      else
        rc = f->readInodeRecord(int32_t(b), buf.get(), 0, 1, nullptr);
      if (strcmp(op, "sread") == 0)
        dprintf("sread %lld %lld %lld: err %d\n", a, b, c, rc);
      else
        dprintf("srec %lld %lld: err %d\n", a, b, rc);
      return true;
    } else if (strcmp(op, "dump") == 0) {
      file->dump(ino);
      return true;
    } else if (strcmp(op, "allocs") == 0) {
      llPrintAllocs(file.get(), *map);
      return true;
    } else if (strcmp(op, "smash") == 0) {
      RepDiskAddr da;
      rc = file->getBlockAddr(a, &da, GbaMayWait);
      std::unique_ptr<Buffer> buf = block(0);
      if (rc == E_OK && buf == nullptr) rc = E_NOMEM;
      for (int i = 0; rc == E_OK && i < file->dataBytesPerFileBlock; i++) buf->getDataP()[i] = char(i);
      for (int r = 0; rc == E_OK && r < da.nReplicas && r < MAX_REPLICAS; r++)
        rc = sg->writeDA(da.addrs[r], file->sectorsPerFileBlock, buf.get(), 0);
      dprintf("smash %lld: err %d", a, rc);
    } else if (strcmp(op, "fill") == 0) {
      dprintf("fill: stolen %d", fillPool());
    } else {
      return false;
    }
    if (file != nullptr && file->inodeP != nullptr && file->pseudoIbdP != nullptr) shape(file.get());
    dprintf("\n");
    return true;
  }
};

}  // namespace

void llPrintAddr(const RepDiskAddr& a) { addr(a); }

bool llScratchSubblocks(const StripeGroup* sg, int slot, int64_t* first, int64_t* last) {
  const StripeGroupDesc& d = sg->sgDesc;
  const SGDiskData* r = slot >= 0 && slot < d.nDiskDataItems ? d.diskDataPP[slot] : nullptr;
  if (r == nullptr) return false;
  *last = r->nSectors / (d.subblockSize / d.sectorSize) - 1;
  *first = *last - *last / 4;
  return true;
}

void llScratchExtents(const StripeGroup* sg, LLAllocMap* map) {
  for (int i = 0; i < sg->sgDesc.nDiskDataItems; i++) {
    int64_t first = 0, last = 0;
    if (llScratchSubblocks(sg, i, &first, &last))
      map->setDiskExtents(i, first, last, sg->sgDesc.diskDataPP[i]->alignSectors);
  }
}

Errno useTestFs(const char* name, StripeGroup** sg) {
  *sg = nullptr;
  if (const Errno rc = StripeGroupCfg::useAndVerifyStripeGroup(sg, name, ConsoleErr, 0)) {
    dprintf("stripe group \"%s\" not found (err %d).\n", name, rc);
    *sg = nullptr;
    return rc;
  }
  Errno rc = (*sg)->openSG(ConsoleErr, OpenSGReadDesc);
  if (rc == E_OK) rc = openFileSystemFiles(*sg, ConsoleErr);
  return rc;
}

Errno useTestLog(StripeGroup* sg, long long g) {
  const StripeGroupDesc& d = sg->sgDesc;
  if (g < 0 || g > d.maxLogGroupNum) return E_INVAL;
  if (sg->lfP != nullptr) return E_OK;
  const RepDiskAddr at = constructLogGroupDA(d, int(g));
  if (at.nReplicas == 0) return E_NODEV;
  if (Errno rc = recoverLog(sg, int(g), at)) return rc;
  LogFile* lf = nullptr;
  if (Errno rc = installTestLog(sg, int(g), at, 3, 4096, &lf)) {
    if (lf != nullptr) removeTestLog(sg, lf);
    return rc;
  }
  return E_OK;
}

TestFsTarget openTestFsTarget(const char* cmd, const char* rest, bool rootToo) {
  TestFsTarget t;
  char name[SG_NAME_MAX] = "";
  int ino = -1, used = 0;
  if (sscanf(rest, " %255s %d%n", name, &ino, &used) != 2 ||
      (ino <= INODENUM_ACLDATA_FILE && !(rootToo && ino == INODENUM_ROOT_DIR))) {
    dprintf("usage: test %s sgname inode op...  (inode above %d%s)\n", cmd, INODENUM_ACLDATA_FILE,
            rootToo ? ", or the root's" : "");
    t.recognised = false;
    return t;
  }
  StripeGroup* sg = nullptr;
  const Errno rc = useTestFs(name, &sg);
  if (sg == nullptr) return t;
  if (rc != E_OK || sg->fsP == nullptr || sg->fsP->inodeFileP == nullptr ||
      ino >= sg->fsP->inodeFileP->fileSize() / sg->sgDesc.inodeSize) {
    dprintf("%s %s: err %d\n", cmd, name, rc != E_OK ? rc : Errno(E_INVAL));
    sg->EndUse();
    return t;
  }
  t.sg = sg;
  t.ino = ino;
  t.ops = rest + used;
  return t;
}

bool runLLFileTest(const char* rest) {
  if (llLockTestNamed(rest)) return runLLLockTest(rest);
  const TestFsTarget t = openTestFsTarget("llfile", rest);
  if (t.sg == nullptr) return t.recognised;
  StripeGroup* sg = t.sg;
  const int ino = t.ino;
  Errno mapErr = E_OK;
  LLAllocMap map(sg->sgDesc.nDiskDataItems, DiskAllocInfo::ChunkSize,
                 sg->sgDesc.subblockSize / sg->sgDesc.sectorSize, &mapErr);
  bool ok = true;
  if (mapErr == E_OK) {
    llScratchExtents(sg, &map);
    LLRecordingMap recording(&map);
    Session s{sg, sg->fsP->inodeFileP, ino, &recording, nullptr};
    LLSnapshotOps snaps(sg);
    LLRepairConsole repairs(sg);
    const char* p = t.ops;
    char op[16];
    int n = 0;
    while (ok && sscanf(p, " %15s%n", op, &n) == 1) {
      p += n;
      long long a = 0, b = 0, c = 0;
      int m = 0;
      if (strcmp(op, "crash") == 0) {
        char what[16];
        ok = sscanf(p, " %15s%n", what, &m) == 1 &&
             (runLLSnapshotCrash(sg, what) || runLLRepairCrash(sg, sg->fsP->inodeFileP, ino, what) ||
              runLLFileCrash(sg, sg->fsP->inodeFileP, ino, what));
        p += m;
        continue;
      }
      if (snaps.run(op, &p)) continue;
      if (s.file != nullptr) {
        int32_t recordLen = s.file->recordSize;
        LLOpenFile::LLRepairHelpers helpers;
        helpers.nRecords = uint32_t(s.file->fileSize() / s.file->dataBytesPerFileBlock);
        helpers.validate = llUniformRecord;
        helpers.arg = &recordLen;
        const char* before = p;
        if (repairs.run(s.file.get(), op, &p, helpers)) continue;
        p = before;
      }
      if (strcmp(op, "fuzz") == 0) {
        unsigned seed = 0;
        int rounds = 0;
        ok = sscanf(p, " %u %d%n", &seed, &rounds, &m) == 2 && rounds > 0 && rounds <= 100000;
        if (ok) runLLFileFuzz(sg, sg->fsP->inodeFileP, ino, seed, rounds);
        p += m;
        continue;
      }
      // Operations of three numbers, of two, of none; the rest take one.
      const int nArgs = strcmp(op, "sread") == 0                        ? 3
                        : strcmp(op, "gets") == 0 || strcmp(op, "srec") == 0 ||
                                strcmp(op, "recread") == 0 || strcmp(op, "mgrput") == 0 ||
                                strcmp(op, "selfput") == 0
                            ? 2
                        : strcmp(op, "sync") == 0 || strcmp(op, "reopen") == 0 || strcmp(op, "rootdir") == 0 ||
                                strcmp(op, "acldata") == 0 || strcmp(op, "inodefmt") == 0 ||
                                strcmp(op, "dump") == 0 || strcmp(op, "fill") == 0 ||
                                strcmp(op, "mgrlevel") == 0 || strcmp(op, "allocs") == 0
                            ? 0
                            : 1;
      long long* args[3] = {&a, &b, &c};
      for (int k = 0; k < nArgs && ok; k++) {
        if (sscanf(p, " %lld%n", args[k], &m) != 1) ok = false;
        p += m;
      }
      if (!ok) break;
      ok = s.run(op, a, b, c);
    }
    if (s.savedFmtVersion >= 0) {
      ThMutexHolder h(&sg->descMutex);
      sg->sgDesc.curFmtVersion = s.savedFmtVersion;
    }
  } else {
    dprintf("llfile %s: err %d\n", sg->volumeName(), mapErr);
  }
  sg->EndUse();
  return ok;
}
