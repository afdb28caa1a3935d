// QVSMkdir (DirMake.h).

#include "dir/DirMake.h"

#include <algorithm>
#include <vector>

#include "bufcache/BufferDesc.h"
#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/LogAssert.h"
#include "dir/DirGrow.h"
#include "dir/DirLookup.h"
#include "dir/DirReplay.h"
#include "dir/DirUpdate.h"
#include "dir/Direct.h"
#include "dir/FileOpen.h"
#include "dir/LinkCount.h"
#include "dir/LockTab.h"
#include "dir/NamespaceEnd.h"
#include "dir/NewInode.h"
#include "fs/DirBlockFormat.h"
#include "fs/DiskAddrFormat.h"
#include "fs/InodeFormat.h"
#include "fs/SysFileFormat.h"
#include "ialloc/SGInodeMap.h"
#include "inode/FileSystem.h"
#include "log/LogFile.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int ParentFlags = 0xB000000;
constexpr int NewDirFlags = 0x5000000;
constexpr unsigned ModeCreated = 0x2000000;
constexpr unsigned MkdirRights = 0x12;  // write and insert
constexpr unsigned Nfs4AddSubdirectory = 0x4;

int addrWidth(const StripeGroupDesc& d) { return d.diskAddrSize == NARROWDASIZE ? NARROWDASIZE : WIDEDASIZE; }

// The new directory's first block: ".." naming parent in a block of the
// size the dir-init record logs, written to its own space and committed,
// then dirty again in the cache for the update that logs it. *bd the
// block, held in lx by op; *bytes its size.
Errno writeFirstBlock(FSOperation& op, OpenFile* f, FileUID parent, BufferDesc** bdOut, int* bytes) {
  StripeGroup* sg = f->sgP;
  const auto* layout = static_cast<const DirLayout*>(f->metadata.dirLayoutP);
  const int size = dirInitBlockBytes(*layout, sg->sgDesc.subblockSize);
  *bytes = size;
  if (Errno rc = op.acquireBuffer(0, lmLX, f, ACQ_FILE_BLOCK | ACQ_FLUSH_FLAG)) return rc;
  BufferDesc* bd = op.activeBuf;
  *bdOut = bd;
  const std::vector<char> zeros(size_t(size), '\0');
  FilePosition pos{0, 0, 0};
  Errno rc = bd->modifyBuffer(&op, zeros.data(), size, &pos, MB_DIR_BLOCK);
  Direct nd;
  const FileUID self{0, f->getInodeNum(), f->metadata.inode.generation};
  if (rc == E_OK) rc = nd.dinitContig(layout, sg, self, 0, bd->dataBufP->getDataP(), size, 0);
  if (rc == E_OK) rc = nd.dmkdir(size, parent);
  if (rc == E_OK) rc = bd->shrinkToFit();
  if (rc == E_OK) rc = bd->flushBuffer(FB_FILE_FLUSH);
  // The block is named by the records to come: it stays dirty until they
  // are forced.
  if (rc == E_OK) bd->markDirty();
  f->ReleaseFlushFlag(0);
  return rc;
}

struct MkdirPass {
  StripeGroup* sg;
  SGInodeMap* im;
  LogFile* lf;
  FileUID parent;
  const char* name;
  ext_cred_t* cred;
  int status;
  unsigned mode;
  unsigned umask;
  int fblockCode;
};

// The reservations of one mkdir's records, given back unless consumed.
struct Reservations {
  LogFile* lf;
  struct Held {
    LogRecordType type;
    int varLen;
    bool held;
  } rows[4];
  int n = 0;
  Errno take(LogRecordType type, int varLen) {
    const Errno rc = lf->reserve(type, varLen, 1);
    if (rc == E_OK) rows[n++] = Held{type, varLen, true};
    return rc;
  }
  void consumed() {
    for (int i = 0; i < n; i++) rows[i].held = false;
  }
  ~Reservations() {
    for (int i = 0; i < n; i++)
      if (rows[i].held) lf->releaseReservation(rows[i].type, rows[i].varLen, 1);
  }
};

Errno mkdirPass(MkdirPass& p, FileUID* newIdOut, OpenFile** ofOut, int64_t* lastLsnOut) {
  int ino = -1;
  int64_t lsnAlloc = 0;
  if (Errno rc = allocNewInode(p.im, &ino, &lsnAlloc)) return rc;
  // The caller's, unless the parent gives its group.
  const unsigned uid = p.cred->uid;
  unsigned gid = p.cred->gid;

  LockTab lt;
  FSOperation dirOp, fileOp;
  OpenFile* lockedFile = nullptr;
  lt.add(new DirLTE(p.parent, 2, lmXW, &dirOp, nullptr, ParentFlags), LockTab::Permanent);
  lt.add(new FileLTE(FileUID{0, uint32_t(ino), 0xFFFFFFFFu}, &fileOp, &lockedFile, NewDirFlags),
         LockTab::Permanent);
  bool inodeInUse = false, prepared = false, quotaCharged = false;
  Errno rc = lt.lockAll(p.sg);
  if (rc == E_WOULDBLOCK && lt.upgradeLock(p.sg, int(p.parent.inodeNum), lmXW) == E_OK) rc = lt.lockAll(p.sg);
  OpenFile* f = fileOp.fsOfP;
  OpenFile* dirFile = dirOp.fsOfP;
  unsigned mode = (p.mode & ~InodeModeTypeMask) | InodeModeDirectory;
  if (rc == E_OK) {
    AVPHolder avp;
    if (!dirFile->metadata.inode.isDirectory()) rc = E_NOTDIR;
    if (dirFile->metadata.inode.mode & ModeSetGid) {
      gid = dirFile->metadata.inode.gid;
      mode |= ModeSetGid;
    }
  }
  if (rc == E_OK) rc = chargeNewInode(p.sg, p.im, ino, uid, gid, &quotaCharged);

  const uint32_t hash = foldName(p.name);
  int64_t block = 0;
  LockModeEnum lkMode = lmNL;
  FileUID found{};
  const bool lookingUp = rc == E_OK;
  if (lookingUp) rc = lookupForInsert(dirOp, p.name, hash, &block, &found, &lkMode);
  if (lookingUp) rc = rc == E_OK ? E_EXIST : rc == E_NOENT ? E_OK : rc;

  // Past a successful lockAll the parent is locked and cached.
  FileMetadata* dm = rc == E_OK ? &dirFile->metadata : nullptr;
  if (rc == E_OK) rc = dm->iaccess(MkdirRights, Nfs4AddSubdirectory, p.cred);
  unsigned accessAcl = 0, defaultAcl = 0;
  if (rc == E_OK) rc = dm->getAclParms(&mode, p.umask, &accessAcl, &defaultAcl);
  mode |= ModeCreated;
  int parentLinks = 0;
  if (rc == E_OK) {
    parentLinks = dm->inode.nlink;
    if (parentLinks > MaxNlink - 1) rc = E_TOO_MANY_LINKS;
    else rc = checkNlinkChange(p.sg, dirFile, parentLinks + 1);
  }
  DirUpdateDesc dud;
  if (rc == E_OK) rc = prepInsertDir(dirOp, p.name, hash, block, &dud, &lkMode, 1);
  // The fresh inode, read as the free one the map handed out.
  if (rc == E_OK) rc = readFreeInode(p.sg, f, ino, true, &inodeInUse);
  if (rc == E_OK) {
    const StripeGroupDesc& d = p.sg->sgDesc;
    f->metadata.clearFileAllocators();
    // A directory is metadata: its data replicated as metadata is.
    rc = f->metadata.createFilePrepare(p.fblockCode, d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas,
                                       d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas, HiResTime::now(),
                                       uid, gid, 0, mode, nullptr, accessAcl, defaultAcl);
    prepared = rc == E_OK;
    if (prepared) LOGASSERT(f->metadata.inode.nlink == 2);
  }
  // The parent's generation as its entries name it.
  const FileUID parentNow{0, p.parent.inodeNum, rc == E_OK ? dm->inode.generation : 0u};
  BufferDesc* first = nullptr;
  int firstBytes = 0;
  if (rc == E_OK) rc = writeFirstBlock(fileOp, f, parentNow, &first, &firstBytes);
  const StripeGroupDesc& d = p.sg->sgDesc;
  char firstExport[FsDAExportMax] = {};
  int exportLen = 0;
  if (rc == E_OK) {
    exportLen = first->assigned.exportDA(firstExport, int(sizeof firstExport), addrWidth(d));
    if (exportLen <= 0) rc = E_METADATA;
  }
  const LogRecordType insType = dirInsertLogType(d);
  const int insVar = dirNameLogBytes(p.name);
  Reservations res{p.lf, {}};
  if (rc == E_OK) rc = res.take(insType, insVar);
  if (rc == E_OK) rc = res.take(LogSnapFileNlink, 0);
  if (rc == E_OK) rc = res.take(LogDirCreate, exportLen);
  if (rc == E_OK) rc = res.take(LogDirInit, 0);
  if (rc == E_OK) rc = dud.lockBufDesc(dirOp);
  if (rc == E_OK) rc = dud.beginUpdates(f, 1, first);
  int64_t lsnFirst = 0, lsnLast = 0;
  if (rc == E_OK) {
    FileMetadata& m = f->metadata;
    m.createFileFinish(p.status);
    res.consumed();
    // From the first record on the mkdir cannot be taken back.
    rc = ChangeNlink(dirFile, parentLinks + 1, beginCompound, &lsnFirst);
    int64_t lsn = 0;
    if (rc == E_OK)
      rc = p.lf->append(LogDirInit, continueCompound, LogFile::AppendReserved, 0, &lsn, DirInitLogFormat,
                        &first->assigned, firstBytes, p.parent.inodeNum, toBE32(parentNow.gen), uint32_t(ino),
                        &m.inodeDAm->recDA);
    if (rc == E_OK) {
      const std::vector<char> image = storedInodeImage(p.sg, m);
      rc = p.lf->append(LogDirCreate, continueCompound, LogFile::AppendReserved, exportLen, &lsn,
                        InodeCreateLogFormat, &m.inodeDAm->recDA, int(m.inodeDAm->nSectors), image.data(),
                        exportLen, firstExport);
      if (rc == E_OK) noteModifiedSnapLsn(m, lsn);
    }
    const int entryType = static_cast<const DirLayout*>(dm->dirLayoutP)->entryType;
    if (rc == E_OK)
      rc = logInsertDir(dirOp, &dud, DirInodeNum(uint32_t(ino), mode, entryType), m.inode.generation,
                        endCompound, &lsnLast, nullptr);
    if (rc == E_OK) rc = applyInsertDir(dirOp, &dud, nullptr, 0);
    if (rc == E_OK) {
      m.inodeStatusFieldChangeLSN = lsnLast;
      dud.endUpdates(lsnFirst, lsnLast, f, 1);
      f->lastAllocLsn = std::max(lsnAlloc, lsnLast);
      *lastLsnOut = lsnLast;
      if (newIdOut != nullptr) *newIdOut = FileUID{0, uint32_t(ino), m.inode.generation};
    } else {
      // A reserved append fails only with a log that cannot take records,
      // and the parent's count changed already: the file system panics.
      if (rc != E_PANIC) {
        p.sg->SGPanic(rc, __FILE__, __LINE__);
        rc = E_PANIC;
      }
      dud.cancelUpdates(f, 1);
      ThMutexHolder h(&f->objMutex);
      f->metadata.inode.setStatus(InodeDeleted);
    }
  }

  if (rc == E_OK || inodeInUse) {
    (void)p.im->finishAllocation(ino, rc == E_OK ? lsnLast : lsnAlloc);
  } else {
    // The first block goes with the inode: its cached copy is dropped and
    // its space freed with the cancelled creation.
    if (first != nullptr) first->discardBuffer();
    if (prepared) f->metadata.createFileCancel();
    giveNewInodeBack(p.sg, p.im, ino, quotaCharged, uid, gid);
  }
  endNamespaceOp(lt, fileOp, p.parent.inodeNum, rc, ofOut);
  return rc;
}

}  // namespace

Errno QVSMkdir(StripeGroup* sg, FileUID parent, const char* name, int status, unsigned mode, unsigned umask,
               const void* /*device*/, FileUID* newIdOut, OpenFile** ofOut, ext_cred_t* cred, int options) {
  if (newIdOut != nullptr) *newIdOut = FileUID{0, 0xFFFFFFFFu, 0};
  if (ofOut != nullptr) *ofOut = nullptr;
  if (parent.inodeNum == 0xFFFFFFFFu || name == nullptr || name[0] == '\0' || cred == nullptr) return E_INVAL;
  if (parent.snapId != 0) return E_SNAP_NOT_PERMITTED;
  int code = 0;
  if (Errno rc = GetFblockSize(sg->sgDesc.subblocksPerDirBlock, &code)) return rc;
  FileSystem* fs = sg->fsP;
  LogFile* lf = sg->lfP;
  if (fs == nullptr || fs->inodeMapP == nullptr || lf == nullptr) return E_ROFS;
  MkdirPass p{sg, fs->inodeMapP, lf, parent, name, cred, status, mode, umask, code};
  int64_t lastLsn = 0;
  const Errno rc = mkdirPass(p, newIdOut, ofOut, &lastLsn);
  return forceNamespaceOp(lf, rc, options, lastLsn);
}
