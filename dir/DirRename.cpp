// QVSRename and checkAncestors (DirRename.h).

#include "dir/DirRename.h"

#include "bufcache/BufferDesc.h"
#include "classes/basic/LogAssert.h"
#include "dir/DirGrow.h"
#include "dir/DirLookup.h"
#include "dir/DirRemove.h"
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

constexpr int DirFlags = 0xB002000;
constexpr int MovedFlags = 0x9000000;
constexpr unsigned SrcRights = 0x23;   // search, write and delete
constexpr unsigned Nfs4SrcMask = 0x41;  // list the directory, delete a child
constexpr unsigned SameDirRights = 0x12;
constexpr unsigned DstRights = 0x13;  // search, write and insert
constexpr unsigned Nfs4DstMask = 0x1;
constexpr unsigned Nfs4AddFile = 0x2;
constexpr unsigned Nfs4AddSubdir = 0x4;
constexpr unsigned Nfs4MovedMask = 0x10080;  // delete, read attributes
constexpr uint32_t AnyGeneration = 0xFFFFFFFFu;
constexpr uint32_t NoInode = 0xFFFFFFFFu;
constexpr int WalkDepthMax = 4096;

bool isDotName(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

int entryTypeOf(const OpenFile* f) {
  const auto* layout = static_cast<const DirLayout*>(f->metadata.dirLayoutP);
  return layout != nullptr ? layout->entryType : DirEntryWide;
}

// The parent that a directory's ".." names, from its block 0.
Errno readDotDot(FSOperation& op, FileUID* parent) {
  BufferDesc* bd = nullptr;
  Direct d;
  if (Errno rc = accessDir(op, 0, 0, &bd, &d, nullptr, 1)) return rc;
  unsigned mode = 0;
  int64_t overflow = -1;
  const Errno rc = d.dsearch("..", foldName(".."), parent, &mode, &overflow);
  op.releaseBuffer(0, 0, lmNL);
  return rc == E_NOENT ? Errno(E_METADATA) : rc;
}

// The begun updates of one rename: up to three blocks and four inodes,
// begun as one step again while a record they name moves.
struct UpdateSet {
  DirUpdateDesc* blocks[3] = {};
  FileMetadata* inodes[4] = {};
  int nBlocks = 0, nInodes = 0;

  void addBlock(DirUpdateDesc* d) { blocks[nBlocks++] = d; }
  void addInode(FileMetadata* m) {
    for (int i = 0; i < nInodes; i++)
      if (inodes[i] == m) return;
    inodes[nInodes++] = m;
  }
  Errno begin() {
    for (;;) {
      int b = 0, i = 0;
      Errno rc = E_OK;
      LLCachedRecAddr* moving = nullptr;
      for (; b < nBlocks; b++) {
        if ((rc = blocks[b]->beginUpdate()) != E_OK) {
          moving = blocks[b]->bd->ofP->metadata.inodeDAm;
          break;
        }
      }
      if (rc == E_OK)
        for (; i < nInodes; i++)
          if ((rc = inodes[i]->beginUpdate()) != E_OK) {
            moving = inodes[i]->inodeDAm;
            break;
          }
      if (rc == E_OK) return E_OK;
      cancel(b, i);
      if (rc != E_STALE) return rc;
      moving->waitForMigrate();
    }
  }
  void cancel(int b, int i) {
    while (i > 0) inodes[--i]->inodeLoggerP->cancelUpdate();
    while (b > 0) blocks[--b]->cancelUpdate();
  }
  void cancelAll() { cancel(nBlocks, nInodes); }
  void end(int64_t a, int64_t z) {
    for (int b = 0; b < nBlocks; b++) blocks[b]->endUpdate(a, z);
    for (int i = 0; i < nInodes; i++) inodes[i]->inodeLoggerP->endUpdate(a, z, 1);
  }
};

struct RenamePass {
  StripeGroup* sg;
  SGInodeMap* im;
  LogFile* lf;
  FileUID srcDir;
  const char* srcName;
  FileUID dstDir;
  const char* dstName;
  ext_cred_t* cred;
};

// The moved file's entry in lt: a file lock of any generation.
void addMoved(LockTab& lt, FSOperation* op, FileUID dir, uint32_t inode) {
  lt.add(new FileLTE(FileUID{dir.snapId, inode, AnyGeneration}, op, nullptr, MovedFlags), LockTab::Permanent);
}

// The destination prepared for the insert of its name: its free place.
Errno prepInsertAt(FSOperation& dstOp, const char* name, DirUpdateDesc* dud) {
  const uint32_t hash = foldName(name);
  int64_t block = 0;
  LockModeEnum mode = lmNL;
  Errno rc = lookupFreeName(dstOp, name, hash, &block, &mode);
  if (rc == E_OK) rc = prepInsertDir(dstOp, name, hash, block, dud, &mode, 1);
  return rc;
}

// One pass of a rename: its locks, names and files, the counts they change
// and the updates begun, in the order renamePass takes its steps.
struct RenameState {
  RenameState(const RenamePass& pass, uint32_t moved, uint32_t target)
      : p(pass), sameDir(pass.srcDir.inodeNum == pass.dstDir.inodeNum), movedInode(moved), targetInode(target) {}

  const RenamePass& p;
  const bool sameDir;
  uint32_t movedInode, targetInode;
  LockTab lt;
  FSOperation srcOp, dstOwnOp, movedOp;
  FSOperation& dstOp = sameDir ? srcOp : dstOwnOp;
  bool movedHeld = true;
  Victim tgt;
  DirUpdateDesc sdud, ddud, dotdud;
  FileUID sfound{}, dfound{};
  bool replace = false;
  OpenFile *srcFile = nullptr, *dstFile = nullptr, *mf = nullptr;
  bool movedIsDir = false, dirMove = false;
  // Both names already name the moved file: nothing to move.
  bool sameFile = false;
  // The checked change, before anything is logged.
  OpenFile* tf = nullptr;
  bool tIsDir = false, commonParentLoses = false, dstGains = false, tLastLink = false;
  int srcLinks = 0, dstLinks = 0, tNewLinks = 0;
  LogRecordType insertType{};
};

// The two directories, the moved file and the target locked, their names
// found again under the locks until they and the locked files agree.
Errno lockAndMatchNames(RenameState& s) {
  const RenamePass& p = s.p;
  // Both directories exclusive: no other node changes their blocks or
  // counts while the two entries are prepared and changed.
  s.lt.add(new DirLTE(p.srcDir, 2, lmXW, &s.srcOp, nullptr, DirFlags), LockTab::Permanent);
  if (!s.sameDir) s.lt.add(new DirLTE(p.dstDir, 2, lmXW, &s.dstOwnOp, nullptr, DirFlags), LockTab::Permanent);
  addMoved(s.lt, &s.movedOp, p.srcDir, s.movedInode);
  if (s.targetInode != NoInode) addVictim(s.lt, s.tgt, FileUID{p.dstDir.snapId, s.targetInode, 0});

  Errno rc;
  for (int pass = 0;; pass++) {
    // A name that keeps changing under the locks is the directory's fault.
    if (pass > 16) return E_METADATA;
    if ((rc = s.lt.lockAll(p.sg)) != E_OK) return rc;
    s.srcFile = s.srcOp.fsOfP;
    s.dstFile = s.dstOp.fsOfP;
    if (!s.srcFile->metadata.inode.isDirectory() || !s.dstFile->metadata.inode.isDirectory()) return E_NOTDIR;
    if (p.cred != nullptr) {
      if (Errno a = s.srcFile->metadata.iaccess(SrcRights, Nfs4SrcMask, p.cred)) return a;
      if (Errno a = s.dstFile->metadata.iaccess(s.sameDir ? SameDirRights : DstRights, Nfs4DstMask, p.cred))
        return a;
    }
    bool ancestorRefused = false;
    if (s.movedHeld) {
      s.mf = s.movedOp.fsOfP;
      if ((rc = s.mf->metadata.getInode(AnyGeneration, FileMetadata::GI_COPY_SNAP, nullptr)) != E_OK) return rc;
      s.movedIsDir = s.mf->metadata.inode.isDirectory();
      s.dirMove = !s.sameDir && s.movedIsDir;
      if (s.dirMove && p.dstDir.inodeNum != uint32_t(INODENUM_ROOT_DIR)) {
        rc = checkAncestors(int(s.movedInode), int(p.srcDir.inodeNum), p.sg, &s.lt, &s.dstOp);
        if (rc == E_WOULDBLOCK) continue;
        if (rc == E_INVAL)
          ancestorRefused = true;
        else if (rc != E_OK)
          return rc;
      }
    }
    s.lt.releaseTransients();

    if ((rc = findForDelete(s.srcOp, p.srcName, &s.sdud, &s.sfound)) != E_OK) return rc;
    if (s.sfound.inodeNum != s.movedInode || !s.movedHeld) {
      // The name names another file now: that one moves.
      if (s.movedHeld) s.lt.del(int(s.movedInode));
      s.movedInode = s.sfound.inodeNum;
      if (s.movedInode == s.targetInode) return E_NOENT;
      addMoved(s.lt, &s.movedOp, p.srcDir, s.movedInode);
      s.movedHeld = true;
      continue;
    }
    if (!generationsMatch(s.mf->metadata.inode.generation, s.sfound.gen) || s.mf->metadata.inode.nlink == 0)
      return E_NOENT;
    if (ancestorRefused) return E_INVAL;

    rc = findForDelete(s.dstOp, p.dstName, &s.ddud, &s.dfound);
    if (rc == E_NOENT) {
      if (s.tgt.added) s.lt.del(int(s.targetInode));
      s.tgt.oi = nullptr;
      s.tgt.added = false;
      s.targetInode = NoInode;
      s.replace = false;
      if ((rc = prepInsertAt(s.dstOp, p.dstName, &s.ddud)) != E_OK) return rc;
    } else if (rc != E_OK) {
      return rc;
    } else if (s.dfound.inodeNum == s.movedInode) {
      // Two names of one file: nothing to move.
      s.sameFile = true;
      return E_OK;
    } else if (s.dfound.inodeNum == s.targetInode && s.tgt.added) {
      OpenFile* tf = s.tgt.op.fsOfP;
      if (s.tgt.oi == nullptr || tf == nullptr || !generationsMatch(tf->metadata.inode.generation, s.dfound.gen) ||
          tf->metadata.inode.nlink == 0)
        return E_NOENT;
      s.replace = true;
    } else {
      // Another file has the destination name now: that one is replaced.
      if (s.tgt.added) s.lt.del(int(s.targetInode));
      s.tgt.oi = nullptr;
      s.tgt.added = false;
      s.targetInode = s.dfound.inodeNum;
      addVictim(s.lt, s.tgt, FileUID{p.dstDir.snapId, s.targetInode, 0});
      continue;
    }
    // The destination's preparation may have split the block of the
    // source's name.
    if (s.sameDir && (rc = adjustDeleteDir(s.srcOp, &s.sdud)) != E_OK) return rc;
    return E_OK;
  }
}

// The rename's refusals and the counts it changes, each checked before
// anything is logged; a replaced file's last link marks it for deletion.
Errno checkChange(RenameState& s) {
  const RenamePass& p = s.p;
  if (s.sfound.snapId != 0) return E_SNAP_NOT_PERMITTED;
  Errno rc;
  if (p.cred != nullptr) {
    if (Errno a = s.dstFile->metadata.iaccess(0, s.movedIsDir ? Nfs4AddSubdir : Nfs4AddFile, p.cred)) return a;
    if (Errno a = s.mf->metadata.iaccess(0, Nfs4MovedMask, p.cred)) return a;
  }
  s.tf = s.replace ? s.tgt.op.fsOfP : nullptr;
  OpenFile* tf = s.tf;
  s.tIsDir = tf != nullptr && tf->metadata.inode.isDirectory();
  s.srcLinks = s.srcFile->metadata.inode.nlink;
  s.dstLinks = s.dstFile->metadata.inode.nlink;
  if (s.dirMove) {
    const FileUID oldParent{0, p.srcDir.inodeNum, s.srcFile->metadata.inode.generation};
    if ((rc = prepChangeDotDot(s.movedOp, oldParent, &s.dotdud, 1)) != E_OK) return rc;
    if (!s.tIsDir && s.dstLinks > MaxNlink - 1) return E_MLINK;
  }
  if (stickyRefuses(s.srcFile, s.mf, p.cred)) return E_PERM;
  int tLinks = 0;
  if (tf != nullptr) {
    if (s.tIsDir && !s.movedIsDir) return E_ISDIR;
    if (!s.tIsDir && s.movedIsDir) return E_NOTDIR;
    if (s.tIsDir && (rc = checkDeleteDir(&s.tgt.op, tf, int(p.dstDir.inodeNum))) != E_OK) return rc;
    if (stickyRefuses(s.dstFile, tf, p.cred)) return E_PERM;
    if ((rc = preserveForSnapshot(p.sg, tf)) != E_OK) return rc;
    tLinks = tf->metadata.inode.nlink;
  }
  s.commonParentLoses = !s.dirMove && s.tIsDir;
  s.dstGains = s.dirMove && !s.tIsDir;
  if (s.dirMove && (rc = checkNlinkChange(p.sg, s.srcFile, s.srcLinks - 1)) != E_OK) return rc;
  if (s.dstGains && (rc = checkNlinkChange(p.sg, s.dstFile, s.dstLinks + 1)) != E_OK) return rc;
  if (s.commonParentLoses && (rc = checkNlinkChange(p.sg, s.dstFile, s.dstLinks - 1)) != E_OK) return rc;
  s.tNewLinks = s.tIsDir ? 0 : tLinks - 1;
  if (tf != nullptr && (rc = checkNlinkChange(p.sg, tf, s.tNewLinks)) != E_OK) return rc;
  s.tLastLink = tf != nullptr && s.tNewLinks == 0;
  if (s.tLastLink && (rc = p.im->markToBeDeleted(int(tf->getInodeNum()))) != E_OK) return rc;
  return E_OK;
}

// Room in the log for every record of the rename.
Errno reserveLog(RenameState& s, LogReservations& res) {
  s.insertType = dirInsertLogType(s.p.sg->sgDesc);
  Errno rc = res.take(LogDirDelete, 0);
  if (rc == E_OK && s.dirMove) rc = res.take(LogSnapFileNlink, 0);
  if (rc == E_OK && s.dstGains) rc = res.take(LogSnapFileNlink, 0);
  if (rc == E_OK && s.dirMove) rc = res.take(s.insertType, dirNameLogBytes(".."));
  if (rc == E_OK && s.commonParentLoses) rc = res.take(LogSnapFileNlink, 0);
  if (rc == E_OK && s.tf != nullptr) rc = res.take(LogSnapFileNlink, 0);
  if (rc == E_OK) rc = res.take(s.insertType, dirNameLogBytes(s.p.dstName));
  return rc;
}

// The blocks that change locked and every block and inode update begun.
Errno beginUpdates(RenameState& s, UpdateSet& set, bool oneBlock) {
  Errno rc;
  if ((rc = s.sdud.lockBufDesc(s.srcOp)) != E_OK) return rc;
  set.addBlock(&s.sdud);
  if (oneBlock) {
    s.ddud.bd = s.sdud.bd;
  } else {
    if ((rc = s.ddud.lockBufDesc(s.dstOp)) != E_OK) return rc;
    set.addBlock(&s.ddud);
  }
  if (s.dirMove) {
    if ((rc = s.dotdud.lockBufDesc(s.movedOp)) != E_OK) return rc;
    set.addBlock(&s.dotdud);
    set.addInode(&s.srcFile->metadata);
  }
  if (s.dstGains || s.commonParentLoses) set.addInode(&s.dstFile->metadata);
  if (s.tf != nullptr) set.addInode(&s.tf->metadata);
  return set.begin();
}

// The records logged as one compound and applied to the blocks; from the
// first record on the rename cannot be taken back: a failure panics.
Errno logAndApply(RenameState& s, UpdateSet& set, bool oneBlock, unsigned* empty) {
  const RenamePass& p = s.p;
  OpenFile* tf = s.tf;
  int64_t lsnFirst = 0, lsnLast = 0, lsn = 0;
  const int dstType = entryTypeOf(s.dstFile);
  Errno rc = logDeleteDir(s.srcOp, &s.sdud, beginCompound, &lsnFirst);
  if (rc == E_OK && s.dirMove) rc = ChangeNlink(s.srcFile, s.srcLinks - 1, continueCompound, &lsn);
  if (rc == E_OK && s.dstGains) rc = ChangeNlink(s.dstFile, s.dstLinks + 1, continueCompound, &lsn);
  if (rc == E_OK && s.dirMove)
    rc = logReplaceDir(s.movedOp, &s.dotdud, DirInodeNum(p.dstDir.inodeNum, 0x4000, entryTypeOf(s.mf)),
                       s.dstFile->metadata.inode.generation, continueCompound, &lsn, nullptr);
  if (rc == E_OK && s.commonParentLoses) rc = ChangeNlink(s.dstFile, s.dstLinks - 1, continueCompound, &lsn);
  if (rc == E_OK && tf != nullptr) rc = ChangeNlink(tf, s.tNewLinks, continueCompound, &lsn);
  const DirInodeNum movedEntry(s.movedInode, s.mf->metadata.inode.mode, dstType);
  const uint32_t movedGen = s.mf->metadata.inode.generation;
  if (rc == E_OK)
    rc = s.replace ? logReplaceDir(s.dstOp, &s.ddud, movedEntry, movedGen, endCompound, &lsnLast, nullptr)
                   : logInsertDir(s.dstOp, &s.ddud, movedEntry, movedGen, endCompound, &lsnLast,
                                  oneBlock ? &s.sdud : nullptr);
  if (rc == E_OK) rc = applyDeleteDir(s.srcOp, &s.sdud, empty, nullptr, 0);
  if (rc == E_OK && s.dirMove) rc = applyReplaceDir(s.movedOp, &s.dotdud, nullptr, 0);
  if (rc == E_OK)
    rc = s.replace ? applyReplaceDir(s.dstOp, &s.ddud, nullptr, 0) : applyInsertDir(s.dstOp, &s.ddud, nullptr, 0);
  if (rc != E_OK) {
    set.cancelAll();
    return panicAfterLogging(p.sg, rc);
  }
  set.end(lsnFirst, lsnLast);
  return E_OK;
}

Errno renamePass(const RenamePass& p, uint32_t movedInode, uint32_t targetInode, int64_t* mergeBlock) {
  *mergeBlock = -1;
  RenameState s(p, movedInode, targetInode);
  Errno rc;
  if ((rc = lockAndMatchNames(s)) != E_OK || s.sameFile) return rc;
  if ((rc = checkChange(s)) != E_OK) return rc;
  LogReservations res(p.lf);
  if ((rc = reserveLog(s, res)) != E_OK) return rc;
  // Both names in one block: one buffer and one update for both.
  const bool oneBlock = s.sameDir && s.sdud.blockNum == s.ddud.blockNum;
  UpdateSet set;
  if ((rc = beginUpdates(s, set, oneBlock)) != E_OK) return rc;
  res.consumed();
  unsigned empty = 0;
  if ((rc = logAndApply(s, set, oneBlock, &empty)) != E_OK) return rc;
  if (s.tLastLink) setRemoved(s.tf);
  if (empty && !oneBlock && s.sdud.blockNum != 0) *mergeBlock = s.sdud.blockNum;
  return E_OK;
}

}  // namespace

Errno checkAncestors(int movedInode, int srcDirInode, StripeGroup* sg, LockTab* lt, FSOperation* op) {
  DirLTE* held = nullptr;  // the walk's own lock on the directory op names
  Errno rc = E_OK;
  for (int depth = 0;; depth++) {
    if (depth > WalkDepthMax) {
      rc = E_METADATA;
      break;
    }
    FileUID parent{};
    if ((rc = readDotDot(*op, &parent)) != E_OK) break;
    if (int(parent.inodeNum) == movedInode) {
      rc = E_INVAL;
      break;
    }
    if (parent.inodeNum == uint32_t(INODENUM_ROOT_DIR) || int(parent.inodeNum) == srcDirInode) {
      rc = E_OK;
      break;
    }
    const FileUID uid{parent.snapId, parent.inodeNum, AnyGeneration};
    if (LockTabEntry* e = lt->lookup(int(parent.inodeNum)); e != nullptr && e->locked) {
      if (held != nullptr) held->lrelease();
      delete held;
      held = nullptr;
      op = e->op;
      continue;
    }
    // Without waiting for a token: one that must be fetched is taken in
    // the table's order instead.
    auto* next = new DirLTE(uid, 1, lmRO, nullptr, nullptr, 2);
    rc = next->lock(sg);
    if (rc == E_WOULDBLOCK) {
      delete next;
      if (lt->lookup(int(parent.inodeNum)) == nullptr)
        lt->add(new DirLTE(uid, 1, lmRO, nullptr, nullptr, 0), LockTab::Transient);
      if (held != nullptr && lt->lookup(held->inode()) == nullptr)
        lt->add(new DirLTE(held->uid, 1, lmRO, nullptr, nullptr, 0), LockTab::Transient);
      break;
    }
    if (rc != E_OK) {
      delete next;
      break;
    }
    // Hand over hand: the child goes once its parent is held.
    if (held != nullptr) held->lrelease();
    delete held;
    held = next;
    op = next->op;
  }
  if (held != nullptr) held->lrelease();
  delete held;
  return rc;
}

Errno QVSRename(StripeGroup* sg, FileUID srcDir, const char* srcName, int srcInode, FileUID dstDir,
                const char* dstName, int dstInode, LockModeEnum /*shareMode*/, ext_cred_t* cred) {
  if (srcName == nullptr || srcName[0] == '\0' || dstName == nullptr || dstName[0] == '\0') return E_INVAL;
  // "." is stored nowhere and ".." is the directory's own link upwards:
  // neither is a name to move or to move onto.
  if (isDotName(srcName) || isDotName(dstName)) return E_INVAL;
  if (srcDir.inodeNum == NoInode || dstDir.inodeNum == NoInode || srcInode == -1) return E_INVAL;
  if (srcDir.snapId != 0 || dstDir.snapId != 0) return E_SNAP_NOT_PERMITTED;
  FileSystem* fs = sg->fsP;
  if (fs == nullptr || fs->inodeMapP == nullptr || sg->lfP == nullptr) return E_ROFS;
  const uint32_t target = dstInode == srcInode ? NoInode : uint32_t(dstInode);
  const RenamePass p{sg, fs->inodeMapP, sg->lfP, srcDir, srcName, dstDir, dstName, cred};
  int64_t mergeBlock = -1;
  const Errno rc = renamePass(p, uint32_t(srcInode), target, &mergeBlock);
  // With every lock of the rename let go.
  if (rc == E_OK && mergeBlock >= 0) mergeDir(sg, srcDir, mergeBlock);
  return rc;
}
