// Replay of the namespace's directory and inode records. Every count,
// length, place and address comes from the log of a failed node: each is
// bounded before a block is read or written, and a record that fails is
// refused whole, with a code, never an assertion.

#include "dir/DirReplay.h"

#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Trace.h"
#include "dir/Direct.h"
#include "disk/Buffer.h"
#include "fs/DirBlockFormat.h"
#include "fs/InodeFormat.h"
#include "fs/fsDiskAddr.h"
#include "fs/inodcksm.h"
#include "inode/IndTreeReplay.h"
#include "log/InodeRecoveryList.h"
#include "log/LogConfig.h"
#include "log/LogFile.h"
#include "log/LogRecovery.h"
#include "log/UpdateLogger.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr uint32_t TRC_DIR_REPLAY_REBUILD = 0x3C4E0010u;  // directory inode, result

constexpr int Grouped = LRF_RES_REQUIRED | LRF_COMPOUND;

const LogRecordTypeReg dirRecordTypes[] = {
    {LogDirInsert32, DirInsert32LogFormat, RecoverDirEntry, Grouped},
    {LogDirInsert64, DirInsert64LogFormat, RecoverDirEntry, Grouped},
    {LogDirDelete, DirDeleteLogFormat, RecoverDirEntry, Grouped},
    {LogFileCreate, InodeCreateLogFormat, RecoverFileInode, Grouped},
    {LogFileNlink, FileNlinkLogFormat, RecoverFileInode, Grouped},
    {LogSnapFileNlink, SnapFileNlinkLogFormat, RecoverFileInode, Grouped},
    {LogDirCreate, InodeCreateLogFormat, RecoverFileInode, Grouped},
    {LogSymlinkCreate, InodeCreateLogFormat, RecoverFileInode, Grouped},
    {LogMknodCreate, InodeCreateLogFormat, RecoverFileInode, Grouped},
    {LogFileDestroy, FileDestroyLogFormat, RecoverFileInode, LRF_RES_REQUIRED},
    {LogDirInit, DirInitLogFormat, RecoverDirInit, Grouped},
};

// A name field takes whatever length a record can hold, so that a name
// too long for a directory is refused here (22) and not by the reader.
constexpr int NameFieldCapacity = MAX_LOG_RECORD_BYTES;
// The variable part of an inode record: an address in export form with
// its subblock count, or a device number.
constexpr int InodeVarCapacity = FsDAExportMax;
constexpr int DeviceNumberBytes = 4;

uint32_t storedWord(uint32_t raw) {
  uint32_t v;
  memcpy(&v, &raw, sizeof v);
  return fromBE32(v);
}

DirLayout layoutOf(const StripeGroupDesc& d) {
  DirLayout l;
  l.init(d.metadataAtomicSectorSize, d.subblockSize, d.subblocksPerDirBlock, d.dirAlignmentShift,
         d.diskAddrSize);
  return l;
}

int sectorBytesOf(const StripeGroupDesc& d) { return d.sectorSize > 0 ? d.sectorSize : 512; }

// A directory block's logged length: whole subblocks of a block that the
// file system's directories can have, within one recovery buffer.
bool blockBytesOk(const StripeGroupDesc& d, const DirLayout& l, int bytes) {
  const int sector = sectorBytesOf(d);
  return bytes > 0 && d.subblockSize > 0 && bytes % d.subblockSize == 0 && bytes % sector == 0 &&
         bytes <= l.dirBlockSize && bytes <= d.fullBlockSize;
}

// The directory block of a record in the replay's cache, its flush
// callback naming the directory.
Errno readDirBlock(StripeGroup* sg, LogRecovery* rec, const RepDiskAddr& block, int bytes,
                   uint32_t dirInode, const RepDiskAddr& dirInodeAddr, char** data, void** handle) {
  return readReplayBlock(rec, block, bytes / sectorBytesOf(sg->sgDesc), nullptr, nullptr, DirBlockFlushCallback,
                         reinterpret_cast<void*>(uintptr_t(dirInode)), int(dirInode), dirInodeAddr, data,
                         handle);
}

// A replicated block of a replicated directory: the directory's flags are
// settled after the replay.
Errno listDirInode(LogRecovery* rec, const RepDiskAddr& block, uint32_t dirInode,
                   const RepDiskAddr& dirInodeAddr) {
  auto* list = static_cast<InodeRecoveryList*>(rec->callbackArg());
  if (list == nullptr || block.nReplicas < 2 || dirInodeAddr.isBroken() || dirInodeAddr.nReplicas < 2)
    return E_OK;
  return list->addInode(int(dirInode), 0, dirInodeAddr, InodeRecoveryList::FlagNone);
}

// The directory a record names: the inode and address that the block's
// flush callback lists the directory by, checked before the block is read.
bool dirInodeOk(int64_t inode, const RepDiskAddr& inodeAddr) {
  return inode > 0 && inode <= int64_t(INT32_MAX) && UpdateLogger::replayInodeUsable(int(inode), inodeAddr);
}

// What an inode record's apply needs beyond the image.
struct InodeChange {
  LogRecordType type;
  int16_t nlink = 0;
  uint32_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0, modSnap = 0;
  const char* image = nullptr;  // 19-24: the logged header
  int headerLen = 0;
  const char* var = nullptr;
  int varLen = 0;
  RepDiskAddr first;  // 21, 22: the first block's address, when logged
  int firstEntries = 0;
  int firstSubblocks = 0;
};

void applyInodeChange(char* ino, const StripeGroupDesc& d, void* arg) {
  const auto& c = *static_cast<const InodeChange*>(arg);
  auto* h = reinterpret_cast<InodeHeaderRec*>(ino);
  switch (c.type) {
    case LogFileNlink:
      h->nlink.set(uint16_t(c.nlink));
      return;
    case LogSnapFileNlink:
      h->nlink.set(uint16_t(c.nlink));
      h->mtime.sec.set(c.mtimeSec);
      h->mtime.nsec.set(c.mtimeNsec);
      h->ctime.sec.set(c.ctimeSec);
      h->ctime.nsec.set(c.ctimeNsec);
      h->fileModifiedSnapId.set(c.modSnap);
      return;
    default:
      break;
  }
  memset(ino, 0, size_t(d.inodeSize));
  memcpy(ino, c.image, size_t(c.headerLen));
  const int width = d.diskAddrSize == NARROWDASIZE ? NARROWDASIZE : WIDEDASIZE;
  const int entries = Inode::pointerEntries(d.inodeSize, width);
  if (h->indirectionLevel() != InodeLevelNone) {
    DiskAddrContainer slots;
    slots.init(Inode::getVar(ino, width), width, entries);
    for (int k = 0; k < entries; k++) slots.setDA(k, realInvDiskAddr96);
  }
  if (c.firstEntries > 0) {
    c.first.putIntoArray(Inode::getVar(ino, width), 0, c.firstEntries, width);
    h->lastBlockSubblocks = uint8_t(c.firstSubblocks);
  }
  if (c.type == LogMknodCreate) memcpy(Inode::getVar(ino, width), c.var, DeviceNumberBytes);
}

// The logged first block of a new directory or link: its count within the
// file system's replicas and the image's entries per pointer, the bytes
// exactly its export form with the subblock count. 214 otherwise.
Errno importFirstBlock(const StripeGroupDesc& d, LogFile* lf, InodeChange* c) {
  const int width = d.diskAddrSize == NARROWDASIZE ? NARROWDASIZE : WIDEDASIZE;
  const bool swap = logFieldsLittleEndian(lf->desc.sysFlags.get()) != (std::endian::native == std::endian::little);
  if (c->varLen < DAExportCountBytes + DAExportSubblockBytes) return E_METADATA;
  const uint16_t n = sw16(rd16(c->var), swap);
  const int fsMax = d.defaultMaxMetadataReplicas > 0 && d.defaultMaxMetadataReplicas < MAX_REPLICAS
                        ? d.defaultMaxMetadataReplicas
                        : MAX_REPLICAS;
  const auto* h = reinterpret_cast<const InodeHeaderRec*>(c->image);
  const int perPointer = h->maxMetadataReplicas;
  if (n == DAExportBroken || n < 1 || n > fsMax || perPointer < n || perPointer > MAX_REPLICAS)
    return E_METADATA;
  const int repBytes = DAExportCountBytes + n * width;
  if (c->varLen != repBytes + DAExportSubblockBytes || Inode::pointerEntries(d.inodeSize, width) < perPointer)
    return E_METADATA;
  if (c->first.importDA(c->var, repBytes, width, swap ? 1u : 0u) != E_OK || !c->first.isALLOC())
    return E_METADATA;
  const uint16_t subblocks = sw16(rd16(c->var + repBytes), swap);
  if (subblocks > uint16_t(d.subblocksPerFullBlock)) return E_METADATA;
  c->firstEntries = perPointer;
  c->firstSubblocks = subblocks;
  return E_OK;
}

}  // namespace

Errno InitDir() {
  return LogConfig::registerLogRecordFormats(dirRecordTypes,
                                             int(sizeof dirRecordTypes / sizeof dirRecordTypes[0]));
}

int dirInitBlockBytes(const DirLayout& layout, int subblockSize) {
  constexpr int MaxDirBlockBytes = 32768;
  const int need = layout.firstEntryOffset() + layout.entryLength(2) + 3 * layout.slotBytes();
  const int bytes = subblockSize > 0 ? (need + subblockSize - 1) / subblockSize * subblockSize : need;
  return bytes < MaxDirBlockBytes ? bytes : MaxDirBlockBytes;
}

Errno RecoverDirEntry(StripeGroup* sg, LogRecovery* rec, LogFile* lf, LogRecordType type, int64_t lsn,
                      int pass, unsigned* eol) {
  RepDiskAddr block, dirInodeAddr;
  int16_t bytes = 0, start = 0, rest = 0, level = 0;
  uint32_t dirInode32 = 0, kindWord = 0, inodeWord = 0, genWord = 0;
  int64_t dirInode64 = 0;
  const bool insert = type != LogDirDelete;
  std::unique_ptr<char[]> nameBuf(insert ? new (std::nothrow) char[NameFieldCapacity + 1] : nullptr);
  if (insert && nameBuf == nullptr) return E_NOMEM;
  char* name = nameBuf.get();
  int nameLen = NameFieldCapacity;
  Errno rc;
  switch (type) {
    case LogDirInsert32:
      rc = lf->getNextRecord(type, eol, DirInsert32LogFormat, &block, &bytes, &dirInode32, &dirInodeAddr,
                             &start, &rest, &level, &inodeWord, &genWord, &nameLen, name);
      dirInode64 = dirInode32;
      break;
    case LogDirInsert64:
      rc = lf->getNextRecord(type, eol, DirInsert64LogFormat, &block, &bytes, &dirInode64, &dirInodeAddr,
                             &start, &rest, &level, &kindWord, &inodeWord, &genWord, &nameLen, name);
      break;
    case LogDirDelete:
      rc = lf->getNextRecord(type, eol, DirDeleteLogFormat, &block, &bytes, &dirInode32, &dirInodeAddr,
                             &start, &rest);
      dirInode64 = dirInode32;
      break;
    default:
      return E_INVAL;
  }
  if (rc != E_OK || *eol) return rc;
  const StripeGroupDesc& d = sg->sgDesc;
  const DirLayout layout = layoutOf(d);
  if (!block.isALLOC() || !layout.serves() || !blockBytesOk(d, layout, bytes) ||
      !dirInodeOk(dirInode64, dirInodeAddr))
    return E_METADATA;
  if (insert) {
    // The log holds the name's bytes, its zero byte only for odd lengths:
    // a zero anywhere else would cut the name short.
    name[nameLen] = '\0';
    const size_t n = strnlen(name, size_t(nameLen));
    const bool whole = n == size_t(nameLen) || (n % 2 == 1 && n + 1 == size_t(nameLen));
    if (n == 0 || n > size_t(MAX_DIR_NAME) || !whole) return E_INVAL;
  }
  if (pass != 2 || lsn <= rec->getDoneLsn(block)) return E_OK;
  const uint32_t dirInode = uint32_t(dirInode64);
  char* data;
  void* handle;
  if (Errno grc = readDirBlock(sg, rec, block, bytes, dirInode, dirInodeAddr, &data, &handle)) return grc;
  Direct dir;
  const FileUID dirUID{0, dirInode, 0};
  if (Errno brc = dir.dinitContig(&layout, sg, dirUID, -1, data, bytes, 1)) return brc;
  if (insert) {
    const int deType = type == LogDirInsert32 ? DirEntryNarrow : DirEntryWide;
    DirInodeNum word;
    word.word0.set(type == LogDirInsert32 ? 0 : storedWord(kindWord));
    word.word1.set(storedWord(inodeWord));
    const FileUID file{0, word.inodeNum(deType), storedWord(genWord)};
    rc = dir.dinsert(uint16_t(start), rest, level, name, file, word.getMode(deType));
  } else {
    rc = dir.ddelete(uint16_t(start), rest);
  }
  if (rc != E_OK) return rc;
  rec->makeBufDirty(handle);
  return listDirInode(rec, block, dirInode, dirInodeAddr);
}

Errno RecoverDirInit(StripeGroup* sg, LogRecovery* rec, LogFile* lf, LogRecordType type, int64_t lsn,
                     int pass, unsigned* eol) {
  RepDiskAddr block, dirInodeAddr;
  int16_t bytes = 0;
  uint32_t parentInode = 0, parentGen = 0, dirInode = 0;
  const Errno rc = lf->getNextRecord(type, eol, DirInitLogFormat, &block, &bytes, &parentInode, &parentGen,
                                     &dirInode, &dirInodeAddr);
  if (rc != E_OK || *eol) return rc;
  const StripeGroupDesc& d = sg->sgDesc;
  const DirLayout layout = layoutOf(d);
  if (!block.isALLOC() || !layout.serves() || !blockBytesOk(d, layout, bytes) ||
      !dirInodeOk(int64_t(dirInode), dirInodeAddr))
    return E_METADATA;
  // mkdir formats and logs this very size; another one is not ours.
  const int size = dirInitBlockBytes(layout, d.subblockSize);
  if (bytes != size || !DirInodeNum::representable(parentInode, layout.entryType)) return E_INVAL;
  if (pass != 2 || lsn <= rec->getDoneLsn(block)) return E_OK;
  char* data;
  void* handle;
  if (Errno grc = readDirBlock(sg, rec, block, bytes, dirInode, dirInodeAddr, &data, &handle)) return grc;
  // What the disk held there before is no part of the new block: the live
  // mkdir formats a zeroed buffer.
  memset(data, 0, size_t(bytes));
  Direct dir;
  if (Errno brc = dir.dinitContig(&layout, sg, FileUID{0, dirInode, 0}, 0, data, bytes, 0)) return brc;
  if (Errno mrc = dir.dmkdir(size, FileUID{0, parentInode, storedWord(parentGen)})) return mrc;
  rec->makeBufDirty(handle);
  return listDirInode(rec, block, dirInode, dirInodeAddr);
}

Errno RecoverFileInode(StripeGroup* sg, LogRecovery* rec, LogFile* lf, LogRecordType type, int64_t lsn,
                       int pass, unsigned* eol) {
  if (type == LogFileDestroy) return RecoverFileDestroy(sg, rec, lf, type, lsn, pass, eol);
  RepDiskAddr inodeAddr;
  int16_t sectors = 0;
  int64_t version = 0;
  InodeChange c;
  c.type = type;
  char image[InodeWideHeaderLen];
  char var[InodeVarCapacity];
  c.varLen = InodeVarCapacity;
  Errno rc;
  switch (type) {
    case LogFileNlink:
      rc = lf->getNextRecord(type, eol, FileNlinkLogFormat, &inodeAddr, &sectors, &version, &c.nlink);
      break;
    case LogSnapFileNlink:
      rc = lf->getNextRecord(type, eol, SnapFileNlinkLogFormat, &inodeAddr, &sectors, &version, &c.nlink,
                             &c.mtimeSec, &c.mtimeNsec, &c.ctimeSec, &c.ctimeNsec, &c.modSnap);
      break;
    case LogFileCreate:
    case LogDirCreate:
    case LogSymlinkCreate:
    case LogMknodCreate:
      rc = lf->getNextRecord(type, eol, InodeCreateLogFormat, &inodeAddr, &sectors, image, &c.varLen, var);
      break;
    default:
      return E_INVAL;
  }
  if (rc != E_OK || *eol) return rc;
  const StripeGroupDesc& d = sg->sgDesc;
  if (!inodeRecordHeadOk(d, inodeAddr, sectors)) return E_METADATA;
  if (type != LogFileNlink && type != LogSnapFileNlink) {
    c.image = image;
    c.headerLen = Inode::getHeaderLen(d.diskAddrSize == NARROWDASIZE ? NARROWDASIZE : WIDEDASIZE);
    c.var = var;
    version = int64_t(reinterpret_cast<const InodeHeaderRec*>(image)->objectVersion.get());
    if (type == LogMknodCreate && c.varLen != DeviceNumberBytes) return E_INVAL;
    if (type == LogFileCreate && c.varLen != 0) return E_METADATA;
    if ((type == LogDirCreate || type == LogSymlinkCreate) && c.varLen > 0) {
      if (Errno irc = importFirstBlock(d, lf, &c)) return irc;
    }
  }
  return replayInodeRecord(sg, rec, inodeAddr, sectors, lsn, pass, version, applyInodeChange, &c);
}

Errno DirBlockFlushCallback(StripeGroup* sg, LogRecovery* rec, int reason, Buffer* buf, void* handle,
                            Errno error, void* arg) {
  if (reason != LogRecovery::BeforeWrite) {
    // Directory blocks are metadata: a missed replica flags the
    // directory's metadata.
    return UpdateLogger::RepBlockFlushCallback(sg, rec, reason, buf, handle, error,
                                               reinterpret_cast<void*>(intptr_t(1)));
  }
  const DirLayout layout = layoutOf(sg->sgDesc);
  const uint32_t dirInode = uint32_t(reinterpret_cast<uintptr_t>(arg));
  const int bytes = rec->getBufNSectors(handle) * sectorBytesOf(sg->sgDesc);
  // Rebuilt in a copy: a rebuild that stops at a bad entry has already
  // emptied the count and the free list, and the image that replay holds
  // for the records after it keeps them as replay left them.
  std::unique_ptr<char[]> copy(new (std::nothrow) char[size_t(bytes)]);
  if (copy == nullptr) return E_NOMEM;
  memcpy(copy.get(), buf->getDataP(), size_t(bytes));
  Direct dir;
  Errno rc = dir.dinitContig(&layout, sg, FileUID{0, dirInode, 0}, -1, copy.get(), bytes, 1);
  if (rc == E_OK) {
    rc = dir.drebuild();
    if (rc == E_CANCELED) rc = E_INCOMPLETE;
  }
  if (rc == E_OK) memcpy(buf->getDataP(), copy.get(), size_t(bytes));
  TRACE(TRC_FS, 2, TRC_DIR_REPLAY_REBUILD, dirInode, uint32_t(rc));
  return rc;
}
