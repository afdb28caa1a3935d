// QVSRemove, QVSRmdir, checkDeleteDir and mergeDir (DirRemove.h).

#include "dir/DirRemove.h"

#include "bufcache/BufferDesc.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/LogAssert.h"
#include "dir/DirGrow.h"
#include "dir/DirLookup.h"
#include "dir/DirReplay.h"
#include "dir/DirUpdate.h"
#include "dir/Direct.h"
#include "dir/LinkCount.h"
#include "dir/LockTab.h"
#include "dir/LogReservations.h"
#include "dir/NamespaceEnd.h"
#include "fs/DirBlockFormat.h"
#include "fs/InodeFormat.h"
#include "fs/SysFileFormat.h"
#include "ialloc/SGInodeMap.h"
#include "inode/FileSystem.h"
#include "log/LogFile.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int RemoveDirFlags = 0xB002000;
constexpr int RmdirParentFlags = 0xB000000;
constexpr int VictimFlags = 0x6000000;
constexpr int MergeFlags = 0x4002000;
constexpr unsigned DeleteRights = 0x23;  // search, write and delete
constexpr unsigned Nfs4DeleteChild = 0x41;
constexpr unsigned Nfs4Delete = 0x10000;
constexpr unsigned ModeSticky = 0x200;
constexpr uint32_t AnyGeneration = 0xFFFFFFFFu;
constexpr uint32_t NoInode = 0xFFFFFFFFu;

// What both removals check of the entry and its locked victim: 2 without
// an instance or for a stale entry (another generation, no links), or a
// generation the caller gave that the entry does not have; 314 an entry in
// a snapshot; 1 the sticky rule.
Errno checkVictim(const Victim& v, const FileUID& found, uint32_t callerGen, OpenFile* dirFile, ext_cred_t* cred) {
  OpenFile* f = v.op.fsOfP;
  if (v.oi == nullptr || f == nullptr) return E_NOENT;
  const CachedInodeHeader& ino = f->metadata.inode;
  if (!generationsMatch(ino.generation, found.gen) || ino.nlink == 0) return E_NOENT;
  if (callerGen != AnyGeneration && !generationsMatch(callerGen, found.gen)) return E_NOENT;
  if (found.snapId != 0) return E_SNAP_NOT_PERMITTED;
  if (stickyRefuses(dirFile, f, cred)) return E_PERM;
  return E_OK;
}

struct RemovePass {
  StripeGroup* sg;
  SGInodeMap* im;
  LogFile* lf;
  FileUID dir;
  const char* name;
  ext_cred_t* cred;
  bool rmdir;
};

// One removal: the directory locked with the victim's instance, the name
// followed to the inode it names, checked, then deleted under one record.
// *victim in/out as the callers'; *mergeBlock the block to merge after
// the locks go (-1 none).
Errno removePass(const RemovePass& p, FileUID* victim, int64_t* mergeBlock) {
  *mergeBlock = -1;
  LockTab lt;
  FSOperation dirOp;
  Victim v;
  const OperationLockMode dirOpMode = 2;
  if (p.rmdir)
    lt.add(new DirLTE(p.dir, dirOpMode, lmXW, &dirOp, nullptr, RmdirParentFlags), LockTab::Permanent);
  else
    lt.add(new DirLTE(p.dir, dirOpMode, lmWF, &dirOp, nullptr, RemoveDirFlags), LockTab::Permanent);
  if (victim->inodeNum != NoInode) addVictim(lt, v, FileUID{p.dir.snapId, victim->inodeNum, 0});

  DirUpdateDesc dud;
  FileUID found{};
  OpenFile* dirFile = nullptr;
  Errno rc;
  // Until the name and the locked victim agree.
  for (int follows = 0;; follows++) {
    rc = lt.lockAllRaising(p.sg, int(p.dir.inodeNum), lmXW);
    if (rc != E_OK) return rc;
    dirFile = dirOp.fsOfP;
    if (!dirFile->metadata.inode.isDirectory()) return E_NOTDIR;
    if (p.cred != nullptr)
      if (Errno a = dirFile->metadata.iaccess(DeleteRights, Nfs4DeleteChild, p.cred)) return a;
    if ((rc = findForDelete(dirOp, p.name, &dud, &found)) != E_OK) return rc;
    if (found.inodeNum == victim->inodeNum && v.added) break;
    // The name names another inode: followed for a caller that named any
    // generation; a caller that named one asked for a file this name no
    // longer has.
    if (victim->inodeNum != NoInode && victim->gen != AnyGeneration) return E_OK;
    // A name that keeps changing under the lock is the directory's fault.
    if (follows > 8) return E_METADATA;
    if (v.added) lt.del(int(victim->inodeNum));
    v.oi = nullptr;
    victim->inodeNum = found.inodeNum;
    addVictim(lt, v, FileUID{p.dir.snapId, found.inodeNum, 0});
  }

  OpenFile* f = v.op.fsOfP;
  if ((rc = checkVictim(v, found, victim->gen, dirFile, p.cred)) != E_OK) return rc;
  if (p.cred != nullptr)
    if (Errno a = f->metadata.iaccess(0, Nfs4Delete, p.cred)) return a;
  victim->gen = found.gen;
  const bool isDir = f->metadata.inode.isDirectory();
  if (p.rmdir && !isDir) return E_NOTDIR;
  if (!p.rmdir && isDir) return E_ISDIR;
  if (p.rmdir && p.dir.inodeNum == uint32_t(INODENUM_ROOT_DIR) && p.sg->getSnapIdViaName(p.name) != -1)
    return E_SNAP_NOT_PERMITTED;
  const int n = f->metadata.inode.nlink;
  const int parentLinks = dirFile->metadata.inode.nlink;
  if (p.rmdir) {
    if ((rc = checkDeleteDir(&v.op, f, int(p.dir.inodeNum))) != E_OK) return rc;
    if ((rc = checkNlinkChange(p.sg, dirFile, parentLinks - 1)) != E_OK) return rc;
  } else {
    if ((rc = checkNlinkChange(p.sg, f, n - 1)) != E_OK) return rc;
  }
  if ((rc = preserveForSnapshot(p.sg, f)) != E_OK) return rc;
  if ((p.rmdir || n == 1) && (rc = p.im->markToBeDeleted(int(f->getInodeNum()))) != E_OK) return rc;

  LogReservations res(p.lf);
  rc = res.take(LogDirDelete, 0);
  if (rc == E_OK) rc = res.take(LogSnapFileNlink, 0);
  if (rc == E_OK && p.rmdir) rc = res.take(LogSnapFileNlink, 0);
  if (rc == E_OK) rc = dud.lockBufDesc(dirOp);
  const unsigned dirInodeToo = p.rmdir ? 1 : 0;
  if (rc == E_OK) rc = dud.beginUpdates(f, dirInodeToo, nullptr);
  if (rc != E_OK) return rc;
  res.consumed();
  int64_t lsnFirst = 0, lsnLast = 0, lsn = 0;
  unsigned empty = 0;
  rc = logDeleteDir(dirOp, &dud, beginCompound, &lsnFirst);
  if (rc == E_OK) rc = applyDeleteDir(dirOp, &dud, &empty, nullptr, 0);
  if (rc == E_OK && p.rmdir) rc = ChangeNlink(dirFile, parentLinks - 1, continueCompound, &lsn);
  if (rc == E_OK) rc = ChangeNlink(f, p.rmdir ? 0 : n - 1, endCompound, &lsnLast);
  if (rc != E_OK) {
    dud.cancelUpdates(f, dirInodeToo);
    return panicAfterLogging(p.sg, rc);
  }
  dud.endUpdates(lsnFirst, lsnLast, f, dirInodeToo);
  if (p.rmdir || n == 1) setRemoved(f);
  if (empty && dud.blockNum != 0) *mergeBlock = dud.blockNum;
  return E_OK;
}

Errno removeName(StripeGroup* sg, FileUID dir, const char* name, FileUID* victim, ext_cred_t* cred, bool rmdir) {
  FileSystem* fs = sg->fsP;
  LogFile* lf = sg->lfP;
  if (fs == nullptr || fs->inodeMapP == nullptr || lf == nullptr) return E_ROFS;
  const RemovePass p{sg, fs->inodeMapP, lf, dir, name, cred, rmdir};
  int64_t mergeBlock = -1;
  const Errno rc = removePass(p, victim, &mergeBlock);
  // With every lock of the removal let go.
  if (rc == E_OK && mergeBlock >= 0) mergeDir(sg, dir, mergeBlock);
  return rc;
}

}  // namespace

void addVictim(LockTab& lt, Victim& v, FileUID uid) {
  auto* e = new InstLTE();
  e->ILTECreate(FileUID{uid.snapId, uid.inodeNum, AnyGeneration}, &v.op, 0, OIPurposeOplock, &v.oi, 0,
                VictimFlags);
  lt.add(e, LockTab::Permanent);
  v.added = true;
}

// The name's entry found for its delete in the locked directory: 0 with
// *found and dud set (the block let go), 2 when absent. A block that wants
// the directory's byte-range lock gets it and the lookup runs once more.
Errno findForDelete(FSOperation& dirOp, const char* name, DirUpdateDesc* dud, FileUID* found) {
  const uint32_t hash = foldName(name);
  for (int tries = 0;; tries++) {
    int64_t block = 0;
    LockModeEnum mode = lmNL;
    Errno rc = accessHashBucket(dirOp, hash, &block, &mode);
    if (rc == E_OK) rc = prepDeleteDir(dirOp, name, hash, block, dud, found, &mode, 1);
    // A flushed block is found again where it is now.
    if (rc == E_OK) rc = adjustDeleteDir(dirOp, dud);
    if (rc != E_BR_LOCK_HELD || tries > 0 || dirOp.lockRange(2) != E_OK) return rc;
  }
}

// The inode saved into the newest snapshot when one was taken since.
Errno preserveForSnapshot(StripeGroup* sg, OpenFile* f) {
  const int newest = sg->newestSnapId();
  if (newest > 0 && f->metadata.inodeCopiedSnapId < newest) return f->metadata.copyInodeToPrevSnapshot();
  return E_OK;
}

bool stickyRefuses(const OpenFile* dir, const OpenFile* f, const ext_cred_t* cred) {
  return cred != nullptr && (dir->metadata.inode.mode & ModeSticky) && cred->uid != 0 &&
         cred->uid != dir->metadata.inode.uid && cred->uid != f->metadata.inode.uid;
}

void setRemoved(OpenFile* f) {
  ThMutexHolder h(&f->objMutex);
  f->destroyOnLastClose = 1;
}

bool generationsMatch(uint32_t a, uint32_t b) {
  const uint32_t x = fromBE32(a), y = fromBE32(b);
  if ((x >> 16) == 0 || (y >> 16) == 0) return (x & 0xFFFF) == (y & 0xFFFF);
  return x == y;
}

Errno QVSRemove(StripeGroup* sg, FileUID dir, const char* name, int /*ignored*/, FileUID* file,
                LockModeEnum /*shareMode*/, unsigned /*instanceFlags*/, ext_cred_t* cred) {
  if (file == nullptr || name == nullptr || name[0] == '\0' || dir.inodeNum == NoInode) return E_INVAL;
  return removeName(sg, dir, name, file, cred, false);
}

Errno QVSRmdir(StripeGroup* sg, FileUID parent, const char* name, int* dirInode, ext_cred_t* cred,
               unsigned /*flags*/) {
  if (dirInode == nullptr || name == nullptr || name[0] == '\0') return E_INVAL;
  if (parent.inodeNum == NoInode || *dirInode == -1) return E_INVAL;
  if (parent.snapId != 0) return E_SNAP_NOT_PERMITTED;
  FileUID victim{parent.snapId, uint32_t(*dirInode), AnyGeneration};
  const Errno rc = removeName(sg, parent, name, &victim, cred, true);
  *dirInode = int(victim.inodeNum);
  return rc;
}

Errno checkDeleteDir(FSOperation* op, OpenFile* dir, int parentInode) {
  LOGASSERT(dir->inodeLk.get_obj_status() == lkValid);
  // A subdirectory's ".." is one link more: no block need be read.
  if (dir->metadata.inode.nlink != 2) return E_EXIST;
  int64_t last = 0;
  {
    AVPHolder avp;
    last = dir->metadata.lastDataBlock;
  }
  for (int64_t b = 0; b <= last; b++) {
    BufferDesc* bd = nullptr;
    Direct d;
    const Errno rc = accessDir(*op, b, 0, &bd, &d, nullptr, 1);
    // A block without space holds no name: the last block's too.
    if (rc == E_NO_BLOCK_ADDR) continue;
    if (rc != E_OK) return rc;
    const int empty = d.dempty(Direct::EmptyByEntries, parentInode);
    op->releaseBuffer(b, 0, lmNL);
    if (!empty) return E_EXIST;
  }
  return E_OK;
}

void mergeDir(StripeGroup* sg, FileUID dir, int64_t block) {
  LockTab lt;
  FSOperation op;
  lt.add(new DirLTE(dir, 2, lmWF, &op, nullptr, MergeFlags), LockTab::Permanent);
  if (lt.lockAll(sg) == E_OK) (void)compactDir(op, block);
  lt.releaseAll();
}
