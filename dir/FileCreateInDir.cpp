// QVSCreate (FileOpen.h): a new file under a name in a directory, or the
// existing file of that name opened.

#include <algorithm>
#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/ExtCred.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/LogAssert.h"
#include "dir/DirGrow.h"
#include "dir/DirLookup.h"
#include "dir/DirReplay.h"
#include "dir/DirUpdate.h"
#include "dir/Direct.h"
#include "dir/FileOpen.h"
#include "dir/LockTab.h"
#include "dir/NewInode.h"
#include "fs/DirBlockFormat.h"
#include "fs/InodeFormat.h"
#include "fs/QuotaAlloc.h"
#include "fs/SysFileFormat.h"
#include "fs/fserrlog.h"
#include "fs/inodcksm.h"
#include "ialloc/SGInodeMap.h"
#include "inode/FileSystem.h"
#include "log/LogFile.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "openfile/OpenInstance.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int DirEntryFlags = 0xB002000;
constexpr int NewFileFlags = 0x5000000;
constexpr OpenInstancePurpose CreatePurpose = 1;
constexpr unsigned ModeCreated = 0x2000000;
constexpr unsigned CreateRights = 0x12;  // write and insert
constexpr unsigned Nfs4AddFile = 0x2;
constexpr int DeviceNumberBytes = 4;

bool isDeviceMode(unsigned mode) {
  const unsigned t = mode & InodeModeTypeMask;
  return t == 0x2000 || t == 0x6000;
}

// One pass of the create: what survives it and what the next pass needs.
struct CreatePass {
  StripeGroup* sg;
  SGInodeMap* im;
  LogFile* lf;
  FileUID dirId;
  const char* name;
  int openFlags;
  ext_cred_t* cred;
  int status;
  unsigned mode;
  unsigned umask;
  uint64_t rdev;
  int fblockCode;
  bool wantFile;  // the file left locked
  bool wantInst;
  FileUID prevFound{};
  bool havePrev = false;
  bool quotaCharged = false;
};

void giveInodeBack(CreatePass& p, int ino, unsigned uid, unsigned gid) {
  giveNewInodeBack(p.sg, p.im, ino, p.quotaCharged, uid, gid);
  p.quotaCharged = false;
}

// The logged create of a prepared, locked new file f under dud's reserved
// place; *lsnCreate the create record's LSN.
Errno logAndApply(CreatePass& p, FSOperation& dirOp, DirUpdateDesc& dud, OpenFile* f, LogRecordType createType,
                  int varLen, const uint32_t* dev, int64_t* lsnIns, int64_t* lsnCreate) {
  FileMetadata& m = f->metadata;
  const int entryType = static_cast<const DirLayout*>(dirOp.fsOfP->metadata.dirLayoutP)->entryType;
  const std::vector<char> image = storedInodeImage(p.sg, m);
  char devBytes[DeviceNumberBytes] = {};
  if (dev != nullptr) {
    // major<<16 | minor, big-endian.
    const uint32_t v = ((*dev >> 8) & 0xFF) << 16 | (*dev & 0xFF);
    putBE32(devBytes, v);
  }
  Errno rc = logInsertDir(dirOp, &dud, DirInodeNum(f->getInodeNum(), p.mode, entryType), m.inode.generation,
                          beginCompound, lsnIns, nullptr);
  if (rc != E_OK) return rc;
  rc = p.lf->append(createType, endCompound, LogFile::AppendReserved, varLen, lsnCreate, InodeCreateLogFormat,
                    &m.inodeDAm->recDA, int(m.inodeDAm->nSectors), image.data(), varLen, devBytes);
  // Half a compound record cannot be taken back.
  if (rc != E_OK) return E_PANIC;
  noteModifiedSnapLsn(m, *lsnCreate);
  return applyInsertDir(dirOp, &dud, nullptr, 0);
}

// The name is free: the new file prepared, logged and entered under it.
// *prepared once the file's create must be cancelled on a later failure.
Errno insertNewFile(CreatePass& p, FSOperation& dirOp, OpenFile* f, OpenInstance* oi, int ino, unsigned uid,
                    unsigned gid, uint32_t hash, int64_t block, LockModeEnum lkMode, int64_t lsnAlloc,
                    bool* prepared, FileUID* newIdOut, int64_t* lsnCreateOut) {
  OpenFile* dirFile = dirOp.fsOfP;
  const LogRecordType insType = dirInsertLogType(p.sg->sgDesc);
  const int insVar = dirNameLogBytes(p.name);
  const bool dev = isDeviceMode(p.mode);
  const LogRecordType createType = dev ? LogMknodCreate : LogFileCreate;
  const int createVar = dev ? DeviceNumberBytes : 0;
  bool reservedIns = false, reservedCreate = false;
  unsigned mode = p.mode;
  DirUpdateDesc dud;
  Errno rc = dirFile->metadata.getInode(p.dirId.gen, FileMetadata::GI_COPY_SNAP, nullptr);
  if (rc == E_OK) rc = dirFile->metadata.iaccess(CreateRights, Nfs4AddFile, p.cred);
  unsigned accessAcl = 0, defaultAcl = 0;
  if (rc == E_OK && p.status != InodeReserved)
    rc = dirFile->metadata.getAclParms(&mode, p.umask, &accessAcl, &defaultAcl);
  mode |= ModeCreated;
  if (rc == E_OK) rc = prepInsertDir(dirOp, p.name, hash, block, &dud, &lkMode, 1);
  if (rc == E_OK) {
    rc = p.lf->reserve(insType, insVar, 1);
    reservedIns = rc == E_OK;
  }
  if (rc == E_OK) {
    rc = p.lf->reserve(createType, createVar, 1);
    reservedCreate = rc == E_OK;
  }
  if (rc == E_OK) {
    ThMutexHolder h(&f->objMutex);
    if (f->openInstCount != (p.wantInst ? 1 : 0)) rc = E_EXIST;
  }
  const uint32_t devWord = uint32_t(p.rdev & 0xFFFF);
  if (rc == E_OK) {
    const StripeGroupDesc& d = p.sg->sgDesc;
    f->metadata.clearFileAllocators();
    rc = f->metadata.createFilePrepare(p.fblockCode, d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas,
                                       d.defaultDataReplicas, d.defaultMaxDataReplicas, HiResTime::now(), uid,
                                       gid, 0, mode, dev ? &devWord : nullptr, accessAcl, defaultAcl);
    *prepared = rc == E_OK;
    if (rc == E_OK && oi != nullptr) oi->flags |= OIHasWritten;
  }
  if (rc == E_OK) rc = dud.lockBufDesc(dirOp);
  if (rc == E_OK) rc = dud.beginUpdates(f, 0, nullptr);
  if (rc == E_OK) {
    f->metadata.createFileFinish(p.status);
    p.mode = mode;
    int64_t lsnIns = 0, lsnCreate = 0;
    rc = logAndApply(p, dirOp, dud, f, createType, createVar, dev ? &devWord : nullptr, &lsnIns, &lsnCreate);
    if (rc == E_OK) {
      reservedIns = reservedCreate = false;
      dud.endUpdates(lsnIns, lsnCreate, f, 0);
      f->lastAllocLsn = std::max(lsnAlloc, lsnCreate);
      *lsnCreateOut = lsnCreate;
      *newIdOut = FileUID{p.dirId.snapId, uint32_t(ino), f->metadata.inode.generation};
    } else {
      LOGASSERT(rc == E_PANIC);
      dud.cancelUpdates(f, 0);
      ThMutexHolder h(&f->objMutex);
      f->metadata.inode.setStatus(InodeDeleted);
    }
  }
  if (reservedIns) p.lf->releaseReservation(insType, insVar, 1);
  if (reservedCreate) p.lf->releaseReservation(createType, createVar, 1);
  return rc;
}

// The pass's file and instance handed to the caller on success, or let go.
void handOutOrRelease(const CreatePass& p, Errno rc, FSOperation& fileOp, OpenInstance* oi, OpenFile** ofOut,
                      OpenInstance** oiOut) {
  if (p.wantFile && !p.wantInst) {
    if (rc == E_OK) *ofOut = fileOp.detachLockedFile();
    else fileOp.relAllLocks();
  } else if (oi != nullptr) {
    if (p.openFlags & OF_DIRECT) {
      oi->flags |= OIOpenedDirect;
      oi->ofP->dioCount.fetch_add(1);
    }
    if (p.wantFile && rc == E_OK) *ofOut = fileOp.detachLockedFile();
    else fileOp.relFileLock();
    if (rc == E_OK && oiOut != nullptr) {
      oi->owner = 1;
      *oiOut = oi;
    } else {
      if (oi->flags & OIOpenedDirect) oi->ofP->dioCount.fetch_sub(1);
      (void)oi->deleteOpenInstance();
    }
  } else {
    fileOp.relFileLock();
  }
}

// Not exclusive: the file of that name opened instead; *again when it
// vanished before its open.
Errno openExistingFile(const CreatePass& p, FileUID found, FileUID* newIdOut, OpenInstance** oiOut, int recordSize,
                       unsigned* existedOut, bool* again) {
  FileUID fid = found;
  OpenInstance* existing = nullptr;
  Errno rc = QVSOpen(p.sg, &fid, p.openFlags, 0, p.cred, nullptr, &existing, 0, recordSize, 1);
  if (rc == E_NOENT) {
    *again = true;
    return rc;
  }
  if (rc != E_OK) return rc;
  *newIdOut = fid;
  if (existedOut != nullptr) *existedOut = 1;
  if (oiOut != nullptr) *oiOut = existing;
  else rc = QVSClose(existing, p.openFlags);
  return rc;
}

// One pass: *again when an existing file vanished before its open.
Errno createPass(CreatePass& p, FileUID* newIdOut, OpenFile** ofOut, OpenInstance** oiOut, int recordSize,
                 unsigned* existedOut, int64_t* lsnCreateOut, bool* again) {
  *again = false;
  const unsigned uid = p.cred->uid;
  unsigned gid = p.cred->gid;
  int ino = -1;
  int64_t lsnAlloc = 0;
  if (Errno rc = allocNewInode(p.im, &ino, &lsnAlloc)) return rc;

  FSOperation dirOp, fileOp;
  OpenInstance* oiSlot = nullptr;  // the lock table's, until taken out
  OpenFile* lockedFile = nullptr;
  LockTab lt;
  // wa: the directory's blocks carry no token of their own, so an insert
  // keeps other nodes' inserts out; two nodes in wf would each change their
  // own copy of a block and the later write would lose the other's name.
  lt.add(new DirLTE(p.dirId, 2, lmWA, &dirOp, nullptr, DirEntryFlags), LockTab::Permanent);
  const FileUID newUid{p.dirId.snapId, uint32_t(ino), 0xFFFFFFFFu};
  InstLTE* ie = nullptr;
  if (p.wantInst) {
    ie = new InstLTE;
    ie->ILTECreate(newUid, &fileOp, lsnAlloc, CreatePurpose, &oiSlot, 1, NewFileFlags);
    lt.add(ie, LockTab::Permanent);
  } else {
    lt.add(new FileLTE(newUid, &fileOp, &lockedFile, NewFileFlags), LockTab::Permanent);
  }

  bool inodeInUse = false, prepared = false;
  FileUID found{};
  bool openExisting = false;
  Errno rc = lt.lockAllRaising(p.sg, int(p.dirId.inodeNum), lmXW);
  OpenFile* f = fileOp.fsOfP;
  OpenFile* dirFile = dirOp.fsOfP;
  OpenInstance* oi = oiSlot;
  if (rc == E_OK) {
    AVPHolder avp;
    if (!dirFile->metadata.inode.isDirectory()) rc = E_NOTDIR;
  }
  // A fresh inode: read as the free one the map handed out (an instance's
  // creation read it so already).
  if (rc == E_OK) rc = readFreeInode(p.sg, f, ino, !p.wantInst, &inodeInUse);
  if (rc == E_OK) {
    AVPHolder avp;
    if (dirFile->metadata.inode.mode & ModeSetGid) gid = dirFile->metadata.inode.gid;
  }
  if (rc == E_OK && !p.quotaCharged) rc = chargeNewInode(p.sg, p.im, ino, uid, gid, &p.quotaCharged);
  const uint32_t hash = foldName(p.name);
  int64_t block = 0;
  LockModeEnum lkMode = lmNL;
  const bool lookingUp = rc == E_OK;
  if (lookingUp) rc = lookupForInsert(dirOp, p.name, hash, &block, &found, &lkMode);
  if (rc == E_OK) {
    if (p.havePrev && found == p.prevFound) {
      // The entry names a file that is not there.
      LogFSError(FSErrCreateInode, p.sg->volumeName(), "4 4 4 v", found.inodeNum, p.dirId.inodeNum,
                 found.gen, p.name, uint32_t(strlen(p.name)));
      rc = E_METADATA;
    } else {
      rc = E_EXIST;
      p.prevFound = found;
      p.havePrev = true;
      openExisting = !(p.openFlags & OF_EXCL);
    }
  } else if (lookingUp && rc == E_NOENT) {
    rc = insertNewFile(p, dirOp, f, oi, ino, uid, gid, hash, block, lkMode, lsnAlloc, &prepared, newIdOut,
                       lsnCreateOut);
  }

  if (rc == E_OK) {
    (void)p.im->finishAllocation(ino, *lsnCreateOut);
  } else if (!inodeInUse) {
    if (prepared) f->metadata.createFileCancel();
    giveInodeBack(p, ino, uid, gid);
  }
  lt.del(int(p.dirId.inodeNum));
  if (ie != nullptr) oi = ie->extractOI();
  handOutOrRelease(p, rc, fileOp, oi, ofOut, oiOut);
  lt.releaseAll();
  if (!openExisting) return rc;
  return openExistingFile(p, found, newIdOut, oiOut, recordSize, existedOut, again);
}

}  // namespace

Errno QVSCreate(StripeGroup* sg, FileUID dirId, const char* name, int openFlags, ext_cred_t* cred, int status,
                unsigned mode, unsigned umask, uint64_t rdev, FileUID* newIdOut, OpenFile** ofOut,
                OpenInstance** oiOut, int options, int recordSize, unsigned* existedOut) {
  if (existedOut != nullptr) *existedOut = 0;
  if (ofOut != nullptr) *ofOut = nullptr;
  if (oiOut != nullptr) *oiOut = nullptr;
  int code = 0;
  if (Errno rc = GetFblockSize(sg->sgDesc.subblocksPerFullBlock, &code)) return rc;
  // A node that has the file system without its allocation maps or a log
  // cannot create: refused before anything is allocated.
  FileSystem* fs = sg->fsP;
  LogFile* lf = sg->lfP;
  if (fs == nullptr || fs->inodeMapP == nullptr || lf == nullptr) return E_ROFS;
  if (name == nullptr || cred == nullptr) return E_INVAL;
  if ((mode & InodeModeTypeMask) == InodeModeDirectory) return E_INVAL;

  CreatePass p{sg,       fs->inodeMapP, lf,   dirId,   name, openFlags, cred, status, mode, umask, rdev, code,
               ofOut != nullptr, oiOut != nullptr};
  for (;;) {
    bool again = false;
    int64_t lsnCreate = 0;
    p.mode = mode;
    const Errno rc = createPass(p, newIdOut, ofOut, oiOut, recordSize, existedOut, &lsnCreate, &again);
    if (again) continue;
    if (rc == E_OK && (options & 4) && lsnCreate != 0) {
      ThMutexHolder h(&lf->mutex);
      return lf->forceHaveLock(lsnCreate);
    }
    return rc;
  }
}
