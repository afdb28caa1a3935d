// Replay of a file's pointer-tree records on the blocks as recovery reads
// them. Records of indirect blocks are applied when the block's done LSN is
// below the record's: the blocks carry no version of their own. Records of
// the inode also carry the inode's objectVersion after the change and are
// applied exactly when the inode on disk is one version behind, so that a
// replay run twice changes nothing more.
//
// Every count, size and position comes from the log: each is checked
// against the file system's geometry before anything is read or written,
// and a record that fails is refused whole (214).

#include "inode/IndTreeReplay.h"

#include <bit>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "disk/Buffer.h"
#include "fs/IndirectBlockFormat.h"
#include "fs/InodeFormat.h"
#include "fs/fsDiskAddr.h"
#include "fs/inodcksm.h"
#include "log/InodeRecoveryList.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "log/UpdateLogger.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int BatchPtrnumBytes = 4;
// RepBlockFlushCallback's argument for metadata blocks: a missed replica
// flags the inode's metadata, not its data.
void* const MetadataBlockFlushArg = reinterpret_cast<void*>(intptr_t(1));

// What replay needs of the file system's geometry.
struct TreeShape {
  int width;          // address width of the file system and its log
  int sectorBytes;
  int bufferBytes;    // a recovery buffer: one full block
  int bufferSectors;
  int inodeSize;
  int inodeEntries;   // A: entries of the inode's pointer area
  int indBlockBytes;
  int indEntries;     // B: entries of an indirect block
};

TreeShape shapeOf(const StripeGroupDesc& d) {
  TreeShape s{};
  s.width = d.diskAddrSize == NARROWDASIZE ? NARROWDASIZE : WIDEDASIZE;
  s.sectorBytes = d.sectorSize > 0 ? d.sectorSize : 512;
  s.bufferBytes = d.fullBlockSize;
  s.bufferSectors = d.sectorsPerFullBlock;
  s.inodeSize = d.inodeSize;
  s.inodeEntries = d.inodeSize > Inode::getHeaderLen(s.width)
                       ? Inode::pointerEntries(d.inodeSize, s.width)
                       : 0;
  s.indBlockBytes = d.indirectBlockSize;
  s.indEntries = d.indirectBlockSize > IndirectBlockHeaderLen
                     ? indBlockEntries(d.indirectBlockSize, s.width)
                     : 0;
  return s;
}

// The records' integers and batch entries are in the writer's order.
bool writerOrderDiffers(const LogFile* lf) {
  return logFieldsLittleEndian(lf->desc.sysFlags.get()) !=
         (std::endian::native == std::endian::little);
}

bool replicasOk(int n) { return n >= 1 && n <= MAX_REPLICAS; }
bool levelOk(int level, int lowest) { return level >= lowest && level <= INDIRECTION_INDIRECT_MAX; }

// Pointer ptrnum of n entries each (entries ptrnum * n to ptrnum * n + n -
// 1) lies inside an area of the given entries.
bool pointerFits(int64_t ptrnum, int n, int entries) {
  return ptrnum >= 0 && (ptrnum + 1) * n <= entries;
}

// A sector count from the log: the object's size exactly, within one
// recovery buffer.
bool sectorsAre(const TreeShape& s, int sectors, int bytes) {
  return sectors >= 1 && sectors <= s.bufferSectors && int64_t(sectors) * s.sectorBytes == bytes &&
         bytes <= s.bufferBytes;
}

// The head of a record about an indirect block.
bool indHeadOk(const TreeShape& s, const RepDiskAddr& block, int sectors, int level,
               int64_t index) {
  return block.isALLOC() && s.indEntries > 0 && sectorsAre(s, sectors, s.indBlockBytes) &&
         levelOk(level, INDLEV_LEAF) && index >= 0;
}

bool inodeHeadOk(const TreeShape& s, const RepDiskAddr& inodeAddr, int sectors) {
  return inodeAddr.isALLOC() && s.inodeEntries > 0 && sectorsAre(s, sectors, s.inodeSize);
}

Errno readIndBlock(LogRecovery* rec, const RepDiskAddr& block, int sectors,
                   IndBlockReplayCheck* check, uint32_t inodeNum, const RepDiskAddr& inodeAddr,
                   char** data, void** handle) {
  return readReplayBlock(rec, block, sectors, check != nullptr ? ValidateIndBlock : nullptr, check,
                   UpdateLogger::RepBlockFlushCallback, MetadataBlockFlushArg, int(inodeNum),
                   inodeAddr, data, handle);
}

// A replicated indirect block of a replicated inode: the inode's
// replication flags are settled after the replay.
Errno listInode(LogRecovery* rec, const RepDiskAddr& block, uint32_t inodeNum, uint32_t snapId,
                const RepDiskAddr& inodeAddr) {
  auto* list = static_cast<InodeRecoveryList*>(rec->callbackArg());
  if (list == nullptr || block.nReplicas < 2 || inodeAddr.isBroken() || inodeAddr.nReplicas < 2)
    return E_OK;
  return list->addInode(int(inodeNum), int(snapId), inodeAddr, InodeRecoveryList::FlagNone);
}

// An inode record of version want, after its checks and pass 1: applied
// (apply on the inode image, then the version and checksum) when the inode
// is one version behind, only marked when it has the record's version
// already, left alone when newer; 225 when it is further behind.
template <class Apply>
Errno replayOnInode(StripeGroup* sg, LogRecovery* rec, const TreeShape& s,
                    const RepDiskAddr& inodeAddr, int sectors, int64_t lsn, int64_t version,
                    Apply apply) {
  if (lsn <= rec->getDoneLsn(inodeAddr)) return E_OK;
  char* ino;
  void* handle;
  if (Errno rc = readReplayBlock(rec, inodeAddr, sectors, Inode::validateInodeCB,
                           &sg->sgDesc.inodeSize, LogRecovery::DefaultFlushCB, nullptr, -1,
                           RepDiskAddr(), &ino, &handle))
    return rc;
  auto* h = reinterpret_cast<InodeHeaderRec*>(ino);
  const uint64_t have = h->objectVersion.get();
  const uint64_t want = uint64_t(version);
  if (want < have) return E_OK;
  if (want == have) {
    rec->makeBufDirty(handle);
    return E_OK;
  }
  if (want != have + 1) return E_LOG_RECOVERY;
  apply(ino);
  h->objectVersion.set(want);
  h->checksum.set(Inode::checksumOf(ino, s.inodeSize));
  rec->makeBufDirty(handle);
  return E_OK;
}

char* inodePointers(char* ino, const TreeShape& s) { return Inode::getVar(ino, s.width); }

// Walks the entries of a batch record (len bytes), each ptrnum and address
// converted from the writer's order and handed to put. 214 for an entry
// cut short, a count that no address has, a pointer outside the block's
// area, or bytes after the last of the count entries.
template <class Put>
Errno walkBatch(const char* p, int len, int count, int replicas, const TreeShape& s, bool swap,
                Put put) {
  int at = 0;
  for (int i = 0; i < count; i++) {
    if (len - at < BatchPtrnumBytes + DAExportCountBytes) return E_METADATA;
    const int64_t ptrnum = int32_t(sw32(rd32(p + at), swap));
    at += BatchPtrnumBytes;
    const uint16_t n = sw16(rd16(p + at), swap);
    if (n != DAExportBroken && n > MAX_REPLICAS) return E_METADATA;
    const int bytes = DAExportCountBytes + (n == DAExportBroken ? 0 : n * s.width);
    RepDiskAddr a;
    if (len - at < bytes || a.importDA(p + at, bytes, s.width, swap) != E_OK) return E_METADATA;
    at += bytes;
    if (!pointerFits(ptrnum, replicas, s.indEntries)) return E_METADATA;
    put(int(ptrnum), a);
  }
  return at == len ? Errno(E_OK) : Errno(E_METADATA);
}

Errno doRecoverIndirectCreate(StripeGroup* sg, LogRecovery* rec, LogFile* lf, LogRecordType type,
                              int64_t lsn, int pass, unsigned* eol, bool snapRecord) {
  RepDiskAddr block, inodeAddr;
  int16_t sectors = 0, level = 0;
  uint32_t inodeNum = 0, snapId = 0, generation = 0;
  int64_t index = 0;
  const Errno rc =
      snapRecord ? lf->getNextRecord(type, eol, SnapIndCreateLogFormat, &block, &sectors,
                                     &inodeNum, &snapId, &inodeAddr, &generation, &level, &index)
                 : lf->getNextRecord(type, eol, IndCreateLogFormat, &block, &sectors, &inodeNum,
                                     &inodeAddr, &generation, &level, &index);
  if (rc != E_OK || *eol) return rc;
  const TreeShape s = shapeOf(sg->sgDesc);
  if (!indHeadOk(s, block, sectors, level, index)) return E_METADATA;
  if (pass != 2 || lsn <= rec->getDoneLsn(block)) return E_OK;
  char* data;
  void* handle;
  // A new block: what the disk held before is not read as a tree node.
  if (Errno grc = readIndBlock(rec, block, sectors, nullptr, inodeNum, inodeAddr, &data,
                               &handle))
    return grc;
  formatIndirectBlock(data, s.indBlockBytes, s.width, generation, index, inodeNum, level,
                      snapId != 0);
  rec->makeBufDirty(handle);
  return listInode(rec, block, inodeNum, snapId, inodeAddr);
}

Errno doRecoverIndirectPtrChange(StripeGroup* sg, LogRecovery* rec, LogFile* lf,
                                 LogRecordType type, int64_t lsn, int pass, unsigned* eol,
                                 bool snapRecord) {
  RepDiskAddr block, inodeAddr, newAddr;
  int16_t sectors = 0, level = 0, replicas = 0;
  uint32_t inodeNum = 0, snapId = 0, ptrnum = 0;
  int64_t index = 0;
  const Errno rc =
      snapRecord
          ? lf->getNextRecord(type, eol, SnapIndPtrLogFormat, &block, &sectors, &inodeNum, &snapId,
                              &inodeAddr, &level, &index, &ptrnum, &replicas, &newAddr)
          : lf->getNextRecord(type, eol, IndPtrLogFormat, &block, &sectors, &inodeNum, &inodeAddr,
                              &level, &index, &ptrnum, &replicas, &newAddr);
  if (rc != E_OK || *eol) return rc;
  const TreeShape s = shapeOf(sg->sgDesc);
  if (!indHeadOk(s, block, sectors, level, index) || !replicasOk(replicas) ||
      !pointerFits(int32_t(ptrnum), replicas, s.indEntries))
    return E_METADATA;
  if (pass != 2 || lsn <= rec->getDoneLsn(block)) return E_OK;
  IndBlockReplayCheck check{inodeNum, level, index};
  char* data;
  void* handle;
  if (Errno grc = readIndBlock(rec, block, sectors, &check, inodeNum, inodeAddr, &data,
                               &handle))
    return grc;
  newAddr.putIntoArray(data + IndirectBlockHeaderLen, int(ptrnum), replicas, s.width);
  rec->makeBufDirty(handle);
  return listInode(rec, block, inodeNum, snapId, inodeAddr);
}

}  // namespace

Errno RecoverIndirectCreate(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                            LogRecordType type, int64_t lsn, int pass, unsigned* eol) {
  return doRecoverIndirectCreate(sg, recovery, lf, type, lsn, pass, eol, false);
}

Errno RecoverSnapIndirectCreate(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                                LogRecordType type, int64_t lsn, int pass, unsigned* eol) {
  return doRecoverIndirectCreate(sg, recovery, lf, type, lsn, pass, eol, true);
}

Errno RecoverIndirectPtrChange(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                               LogRecordType type, int64_t lsn, int pass, unsigned* eol) {
  return doRecoverIndirectPtrChange(sg, recovery, lf, type, lsn, pass, eol, false);
}

Errno RecoverSnapIndirectPtrChange(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                                   LogRecordType type, int64_t lsn, int pass, unsigned* eol) {
  return doRecoverIndirectPtrChange(sg, recovery, lf, type, lsn, pass, eol, true);
}

Errno RecoverFilePtrChange(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                           LogRecordType type, int64_t lsn, int pass, unsigned* eol) {
  RepDiskAddr inodeAddr, newAddr;
  int16_t sectors = 0, replicas = 0;
  int64_t version = 0;
  uint32_t ptrnum = 0;
  const Errno rc = lf->getNextRecord(type, eol, FilePtrLogFormat, &inodeAddr, &sectors, &version,
                                     &ptrnum, &replicas, &newAddr);
  if (rc != E_OK || *eol) return rc;
  const TreeShape s = shapeOf(sg->sgDesc);
  if (!inodeHeadOk(s, inodeAddr, sectors) || !replicasOk(replicas) ||
      !pointerFits(int32_t(ptrnum), replicas, s.inodeEntries))
    return E_METADATA;
  if (pass != 2) return E_OK;
  return replayOnInode(sg, recovery, s, inodeAddr, sectors, lsn, version, [&](char* ino) {
    newAddr.putIntoArray(inodePointers(ino, s), int(ptrnum), replicas, s.width);
  });
}

Errno RecoverFileSizeChange(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                            LogRecordType type, int64_t lsn, int pass, unsigned* eol) {
  RepDiskAddr inodeAddr;
  int16_t sectors = 0;
  int64_t version = 0, fileSize = 0, nFullBlocks = 0;
  uint32_t lastBlockSubblocks = 0, modifiedSnapId = 0;
  Errno rc;
  if (type == LogFileSizeChange)
    rc = lf->getNextRecord(type, eol, FileSizeLogFormat, &inodeAddr, &sectors, &version, &fileSize,
                           &nFullBlocks, &lastBlockSubblocks);
  else if (type == LogSnapFileSizeChange)
    rc = lf->getNextRecord(type, eol, SnapFileSizeLogFormat, &inodeAddr, &sectors, &version,
                           &fileSize, &nFullBlocks, &lastBlockSubblocks, &modifiedSnapId);
  else
    return E_INVAL;
  if (rc != E_OK || *eol) return rc;
  const TreeShape s = shapeOf(sg->sgDesc);
  if (!inodeHeadOk(s, inodeAddr, sectors) || fileSize < 0 || nFullBlocks < 0 ||
      lastBlockSubblocks > uint32_t(MaxLastBlockSubblocks))
    return E_METADATA;
  if (pass != 2) return E_OK;
  return replayOnInode(sg, recovery, s, inodeAddr, sectors, lsn, version, [&](char* ino) {
    auto* h = reinterpret_cast<InodeHeaderRec*>(ino);
    h->fileSize.set(uint64_t(fileSize));
    h->nFullBlocks.set(uint64_t(nFullBlocks));
    h->lastBlockSubblocks = uint8_t(lastBlockSubblocks);
    if (type == LogSnapFileSizeChange) h->fileModifiedSnapId.set(modifiedSnapId);
  });
}

Errno RecoverFileIndLevelChange(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                                LogRecordType type, int64_t lsn, int pass, unsigned* eol) {
  RepDiskAddr inodeAddr, newAddr;
  int16_t sectors = 0, level = 0, replicas = 0;
  int64_t version = 0;
  const Errno rc = lf->getNextRecord(type, eol, FileIndLevelLogFormat, &inodeAddr, &sectors,
                                     &version, &level, &replicas, &newAddr);
  if (rc != E_OK || *eol) return rc;
  const TreeShape s = shapeOf(sg->sgDesc);
  if (!inodeHeadOk(s, inodeAddr, sectors) || !levelOk(level, INDIRECTION_INODE) ||
      !replicasOk(replicas) || !pointerFits(0, replicas, s.inodeEntries))
    return E_METADATA;
  if (pass != 2) return E_OK;
  return replayOnInode(sg, recovery, s, inodeAddr, sectors, lsn, version, [&](char* ino) {
    setSoleFirstPointer(inodePointers(ino, s), s.inodeEntries, s.width, newAddr, replicas);
    auto* h = reinterpret_cast<InodeHeaderRec*>(ino);
    h->levelStatus = uint8_t(level << InodeHeaderRec::InodeLevelShift |
                             (h->levelStatus & InodeHeaderRec::InodeStatusMask));
  });
}

Errno RecoverSnapIndirectBatchPtrChange(StripeGroup* sg, LogRecovery* recovery, LogFile* lf,
                                        LogRecordType type, int64_t lsn, int pass,
                                        unsigned* eol) {
  RepDiskAddr block, inodeAddr;
  int16_t sectors = 0, level = 0, replicas = 0, count = 0;
  uint32_t inodeNum = 0, snapId = 0;
  int64_t index = 0;
  char entries[IndBatchEntryBytesMax];
  int len = int(sizeof entries);
  const Errno rc = lf->getNextRecord(type, eol, SnapIndBatchLogFormat, &block, &sectors, &inodeNum,
                                     &snapId, &inodeAddr, &level, &index, &replicas, &count, &len,
                                     entries);
  if (rc != E_OK || *eol) return rc;
  const TreeShape s = shapeOf(sg->sgDesc);
  if (!indHeadOk(s, block, sectors, level, index) || !replicasOk(replicas) || count < 0 ||
      count > s.indEntries)
    return E_METADATA;
  const bool swap = writerOrderDiffers(lf);
  // The whole batch is checked before any entry is stored.
  if (Errno wrc = walkBatch(entries, len, count, replicas, s, swap, [](int, const RepDiskAddr&) {}))
    return wrc;
  if (pass != 2 || lsn <= recovery->getDoneLsn(block)) return E_OK;
  IndBlockReplayCheck check{inodeNum, level, index};
  char* data;
  void* handle;
  if (Errno grc = readIndBlock(recovery, block, sectors, &check, inodeNum, inodeAddr, &data,
                               &handle))
    return grc;
  char* ptrs = data + IndirectBlockHeaderLen;
  walkBatch(entries, len, count, replicas, s, swap, [&](int ptrnum, const RepDiskAddr& a) {
    a.putIntoArray(ptrs, ptrnum, replicas, s.width);
  });
  recovery->makeBufDirty(handle);
  return listInode(recovery, block, inodeNum, snapId, inodeAddr);
}

Errno RecoverFileDestroy(StripeGroup* sg, LogRecovery* recovery, LogFile* lf, LogRecordType type,
                         int64_t lsn, int pass, unsigned* eol) {
  RepDiskAddr inodeAddr;
  int16_t sectors = 0;
  int64_t version = 0;
  uint32_t generation = 0;
  const Errno rc = lf->getNextRecord(type, eol, FileDestroyLogFormat, &inodeAddr, &sectors,
                                     &version, &generation);
  if (rc != E_OK || *eol) return rc;
  const TreeShape s = shapeOf(sg->sgDesc);
  if (!inodeHeadOk(s, inodeAddr, sectors)) return E_METADATA;
  if (pass != 2) return E_OK;
  return replayOnInode(sg, recovery, s, inodeAddr, sectors, lsn, version, [&](char* ino) {
    memset(ino, 0, size_t(s.inodeSize));
    auto* h = reinterpret_cast<InodeHeaderRec*>(ino);
    // The word as the writer's cached header holds it: the stored form.
    memcpy(&h->generation, &generation, sizeof generation);
    DiskAddrContainer c;
    c.init(inodePointers(ino, s), s.width, s.inodeEntries);
    for (int k = 0; k < s.inodeEntries; k++) c.setDA(k, realInvDiskAddr96);
  });
}

bool inodeRecordHeadOk(const StripeGroupDesc& d, const RepDiskAddr& inodeAddr, int sectors) {
  return inodeHeadOk(shapeOf(d), inodeAddr, sectors);
}

Errno replayInodeRecord(StripeGroup* sg, LogRecovery* recovery, const RepDiskAddr& inodeAddr,
                        int sectors, int64_t lsn, int pass, int64_t version, InodeImageApply apply,
                        void* arg) {
  const TreeShape s = shapeOf(sg->sgDesc);
  if (!inodeHeadOk(s, inodeAddr, sectors)) return E_METADATA;
  if (pass != 2) return E_OK;
  return replayOnInode(sg, recovery, s, inodeAddr, sectors, lsn, version,
                       [&](char* ino) { apply(ino, sg->sgDesc, arg); });
}

Errno readReplayBlock(LogRecovery* rec, const RepDiskAddr& addr, int sectors, SGValidateFn validate,
                      void* validateArg, LogRecovery::FlushCallback flushCB, void* flushArg,
                      int auxInodeNum, const RepDiskAddr& auxAddr, char** data, void** handle) {
  Buffer* known;
  void* knownHandle;
  if (rec->lookupData(addr, &known, &knownHandle) == E_OK) {
    const int n = rec->getBufNSectors(knownHandle);
    if (n != 0 && n != sectors) return E_METADATA;
  }
  Buffer* buf = nullptr;
  if (Errno rc = rec->getData(addr, sectors, &buf, handle, validate, validateArg, flushCB, flushArg,
                              auxInodeNum, auxAddr))
    return rc;
  *data = buf->getDataP();
  return E_OK;
}
