// QVSMkdir and QVSSymlink (DirMake.h).

#include "dir/DirMake.h"

#include <algorithm>
#include <cstring>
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
#include "dir/LogReservations.h"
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
constexpr int LinkParentFlags = 0xB002000;
constexpr int NewDirFlags = 0x5000000;
constexpr unsigned ModeCreated = 0x2000000;
constexpr unsigned MakeRights = 0x12;  // write and insert
constexpr unsigned Nfs4AddFile = 0x2;
constexpr unsigned Nfs4AddSubdirectory = 0x4;
// A link carries every permission bit: access is its target's.
constexpr unsigned LinkMode = InodeModeSymlink | 0777;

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

// The link's text at byte 0 of its block 0, without its NUL, written to
// its own space and committed before the records name it; the file size
// becomes the text's length. *bd the block, held by op.
Errno writeLinkText(FSOperation& op, OpenFile* f, const char* text, int len, BufferDesc** bdOut) {
  if (Errno rc = op.acquireBuffer(0, lmLX, f, ACQ_FILE_BLOCK | ACQ_FLUSH_FLAG)) return rc;
  BufferDesc* bd = op.activeBuf;
  *bdOut = bd;
  FilePosition pos{0, 0, 0};
  Errno rc = bd->modifyBuffer(&op, text, len, &pos, 0);
  if (rc == E_OK) rc = bd->shrinkToFit();
  if (rc == E_OK) rc = bd->flushBuffer(FB_FILE_FLUSH);
  f->ReleaseFlushFlag(0);
  return rc;
}

// What one mkdir or symlink makes: a link when linkText is set.
struct MakePass {
  StripeGroup* sg = nullptr;
  SGInodeMap* im = nullptr;
  LogFile* lf = nullptr;
  FileUID parent{};
  const char* name = nullptr;
  ext_cred_t* cred = nullptr;
  int status = 0;
  unsigned mode = 0;
  unsigned umask = 0;
  int fblockCode = 0;
  const char* linkText = nullptr;
  int linkTextLen = 0;
};

Errno makePass(MakePass& p, FileUID* newIdOut, OpenFile** ofOut, int64_t* lastLsnOut) {
  int ino = -1;
  int64_t lsnAlloc = 0;
  if (Errno rc = allocNewInode(p.im, &ino, &lsnAlloc)) return rc;
  // The caller's, unless the parent gives its group.
  const unsigned uid = p.cred->uid;
  unsigned gid = p.cred->gid;

  const bool link = p.linkText != nullptr;
  const LockModeEnum parentMode = link ? lmWF : lmXW;
  LockTab lt;
  FSOperation dirOp, fileOp;
  OpenFile* lockedFile = nullptr;
  lt.add(new DirLTE(p.parent, 2, parentMode, &dirOp, nullptr, link ? LinkParentFlags : ParentFlags),
         LockTab::Permanent);
  lt.add(new FileLTE(FileUID{0, uint32_t(ino), 0xFFFFFFFFu}, &fileOp, &lockedFile, NewDirFlags),
         LockTab::Permanent);
  bool inodeInUse = false, prepared = false, quotaCharged = false;
  Errno rc = lt.lockAllRaising(p.sg, int(p.parent.inodeNum), parentMode);
  OpenFile* f = fileOp.fsOfP;
  OpenFile* dirFile = dirOp.fsOfP;
  unsigned mode = link ? LinkMode : (p.mode & ~InodeModeTypeMask) | InodeModeDirectory;
  if (rc == E_OK) {
    AVPHolder avp;
    if (!dirFile->metadata.inode.isDirectory()) rc = E_NOTDIR;
    if (dirFile->metadata.inode.mode & ModeSetGid) {
      gid = dirFile->metadata.inode.gid;
      if (!link) mode |= ModeSetGid;
    }
  }
  if (rc == E_OK) rc = chargeNewInode(p.sg, p.im, ino, uid, gid, &quotaCharged);

  const uint32_t hash = foldName(p.name);
  int64_t block = 0;
  LockModeEnum lkMode = lmNL;
  if (rc == E_OK) rc = lookupFreeName(dirOp, p.name, hash, &block, &lkMode);

  // Past a successful lockAll the parent is locked and cached.
  FileMetadata* dm = rc == E_OK ? &dirFile->metadata : nullptr;
  if (rc == E_OK) rc = dm->iaccess(MakeRights, link ? Nfs4AddFile : Nfs4AddSubdirectory, p.cred);
  // A link inherits no ACL and leaves its parent's link count as it is.
  unsigned accessAcl = 0, defaultAcl = 0;
  if (rc == E_OK && !link) rc = dm->getAclParms(&mode, p.umask, &accessAcl, &defaultAcl);
  if (!link) mode |= ModeCreated;
  int parentLinks = 0;
  if (rc == E_OK && !link) {
    parentLinks = dm->inode.nlink;
    if (parentLinks > MaxNlink - 1) rc = E_MLINK;
    else rc = checkNlinkChange(p.sg, dirFile, parentLinks + 1);
  }
  DirUpdateDesc dud;
  if (rc == E_OK) rc = prepInsertDir(dirOp, p.name, hash, block, &dud, &lkMode, 1);
  // The fresh inode, read as the free one the map handed out.
  if (rc == E_OK) rc = readFreeInode(p.sg, f, ino, true, &inodeInUse);
  if (rc == E_OK) {
    const StripeGroupDesc& d = p.sg->sgDesc;
    f->metadata.clearFileAllocators();
    // A directory or a link is metadata: its data replicated as metadata is.
    rc = f->metadata.createFilePrepare(p.fblockCode, d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas,
                                       d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas, HiResTime::now(),
                                       uid, gid, 0, mode, nullptr, accessAcl, defaultAcl);
    prepared = rc == E_OK;
    if (prepared && !link) LOGASSERT(f->metadata.inode.nlink == 2);
  }
  // The parent's generation as its entries name it.
  const FileUID parentNow{0, p.parent.inodeNum, rc == E_OK ? dm->inode.generation : 0u};
  BufferDesc* first = nullptr;
  int firstBytes = 0;
  if (rc == E_OK && !link) rc = writeFirstBlock(fileOp, f, parentNow, &first, &firstBytes);
  // An empty text has no block.
  if (rc == E_OK && link && p.linkTextLen > 0) rc = writeLinkText(fileOp, f, p.linkText, p.linkTextLen, &first);
  const StripeGroupDesc& d = p.sg->sgDesc;
  char firstExport[FsDAExportMax] = {};
  int exportLen = 0;
  if (rc == E_OK && first != nullptr) {
    exportLen = first->assigned.exportDA(firstExport, int(sizeof firstExport), addrWidth(d));
    if (exportLen <= 0) rc = E_METADATA;
  }
  const LogRecordType insType = dirInsertLogType(d);
  const int insVar = dirNameLogBytes(p.name);
  LogReservations res(p.lf);
  if (rc == E_OK) rc = res.take(insType, insVar);
  if (rc == E_OK && !link) rc = res.take(LogSnapFileNlink, 0);
  if (rc == E_OK) rc = res.take(link ? LogSymlinkCreate : LogDirCreate, exportLen);
  if (rc == E_OK && !link) rc = res.take(LogDirInit, 0);
  if (rc == E_OK) rc = dud.lockBufDesc(dirOp);
  // A link's block was committed whole: only a directory's first block is
  // part of the update, as is then the parent's inode.
  const unsigned parentInodeToo = link ? 0 : 1;
  if (rc == E_OK) rc = dud.beginUpdates(f, parentInodeToo, link ? nullptr : first);
  int64_t lsnFirst = 0, lsnLast = 0;
  if (rc == E_OK) {
    FileMetadata& m = f->metadata;
    m.createFileFinish(p.status);
    res.consumed();
    // From the first record on the operation cannot be taken back.
    if (!link) rc = ChangeNlink(dirFile, parentLinks + 1, beginCompound, &lsnFirst);
    int64_t lsn = 0;
    if (rc == E_OK && !link)
      rc = p.lf->append(LogDirInit, continueCompound, LogFile::AppendReserved, 0, &lsn, DirInitLogFormat,
                        &first->assigned, firstBytes, p.parent.inodeNum, toBE32(parentNow.gen), uint32_t(ino),
                        &m.inodeDAm->recDA);
    if (rc == E_OK) {
      const std::vector<char> image = storedInodeImage(p.sg, m);
      rc = p.lf->append(link ? LogSymlinkCreate : LogDirCreate, link ? beginCompound : continueCompound,
                        LogFile::AppendReserved, exportLen, &lsn, InodeCreateLogFormat, &m.inodeDAm->recDA,
                        int(m.inodeDAm->nSectors), image.data(), exportLen, firstExport);
      if (rc == E_OK && link) lsnFirst = lsn;
      if (rc == E_OK) noteModifiedSnapLsn(m, lsn);
    }
    const int entryType = static_cast<const DirLayout*>(dm->dirLayoutP)->entryType;
    if (rc == E_OK)
      rc = logInsertDir(dirOp, &dud, DirInodeNum(uint32_t(ino), mode, entryType), m.inode.generation,
                        endCompound, &lsnLast, nullptr);
    if (rc == E_OK) rc = applyInsertDir(dirOp, &dud, nullptr, 0);
    if (rc == E_OK) {
      m.inodeStatusFieldChangeLSN = lsnLast;
      dud.endUpdates(lsnFirst, lsnLast, f, parentInodeToo);
      f->lastAllocLsn = std::max(lsnAlloc, lsnLast);
      *lastLsnOut = lsnLast;
      if (newIdOut != nullptr) *newIdOut = FileUID{0, uint32_t(ino), m.inode.generation};
    } else {
      // A reserved append fails only with a log that cannot take records,
      // and the cached inodes changed already.
      rc = panicAfterLogging(p.sg, rc);
      dud.cancelUpdates(f, parentInodeToo);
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

// The refusals before anything is allocated, and p's file system, names
// and block-size code (of blocks of subblocks subblocks).
Errno makeChecks(StripeGroup* sg, FileUID parent, const char* name, ext_cred_t* cred, int subblocks,
                 FileUID* newIdOut, OpenFile** ofOut, MakePass* p) {
  if (newIdOut != nullptr) *newIdOut = FileUID{0, 0xFFFFFFFFu, 0};
  if (ofOut != nullptr) *ofOut = nullptr;
  if (parent.inodeNum == 0xFFFFFFFFu || name == nullptr || name[0] == '\0' || cred == nullptr) return E_INVAL;
  if (parent.snapId != 0) return E_SNAP_NOT_PERMITTED;
  int code = 0;
  if (Errno rc = GetFblockSize(subblocks, &code)) return rc;
  FileSystem* fs = sg->fsP;
  if (fs == nullptr || fs->inodeMapP == nullptr || sg->lfP == nullptr) return E_ROFS;
  *p = MakePass{sg, fs->inodeMapP, sg->lfP, parent, name, cred, 0, 0, 0, code, nullptr, 0};
  return E_OK;
}

// The pass, then with options bit 4 the log forced through its last record.
Errno makeAndForce(MakePass& p, FileUID* newIdOut, OpenFile** ofOut, int options) {
  int64_t lastLsn = 0;
  const Errno rc = makePass(p, newIdOut, ofOut, &lastLsn);
  return forceNamespaceOp(p.lf, rc, options, lastLsn);
}

}  // namespace

Errno QVSMkdir(StripeGroup* sg, FileUID parent, const char* name, int status, unsigned mode, unsigned umask,
               const void* /*device*/, FileUID* newIdOut, OpenFile** ofOut, ext_cred_t* cred, int options) {
  MakePass p;
  if (Errno rc = makeChecks(sg, parent, name, cred, sg->sgDesc.subblocksPerDirBlock, newIdOut, ofOut, &p))
    return rc;
  p.status = status;
  p.mode = mode;
  p.umask = umask;
  return makeAndForce(p, newIdOut, ofOut, options);
}

Errno QVSSymlink(StripeGroup* sg, FileUID parent, const char* name, const char* linkText, FileUID* newIdOut,
                 OpenFile** ofOut, ext_cred_t* cred, int options) {
  MakePass p;
  if (Errno rc = makeChecks(sg, parent, name, cred, sg->sgDesc.subblocksPerFullBlock, newIdOut, ofOut, &p))
    return rc;
  if (linkText == nullptr) return E_INVAL;
  // The text lies in block 0: one longer than a block has no room.
  const size_t blockBytes = size_t(sg->sgDesc.subblocksPerFullBlock) * size_t(sg->sgDesc.subblockSize);
  const size_t len = strnlen(linkText, blockBytes + 1);
  if (len > blockBytes) return E_NAMETOOLONG;
  p.status = InodeUserFile;
  p.mode = LinkMode;
  p.linkText = linkText;
  p.linkTextLen = int(len);
  return makeAndForce(p, newIdOut, ofOut, options);
}
