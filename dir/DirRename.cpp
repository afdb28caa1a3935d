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

Errno renamePass(const RenamePass& p, uint32_t movedInode, uint32_t targetInode, int64_t* mergeBlock) {
  *mergeBlock = -1;
  const bool sameDir = p.srcDir.inodeNum == p.dstDir.inodeNum;
  LockTab lt;
  FSOperation srcOp, dstOwnOp, movedOp;
  FSOperation& dstOp = sameDir ? srcOp : dstOwnOp;
  // Both directories exclusive: no other node changes their blocks or
  // counts while the two entries are prepared and changed.
  lt.add(new DirLTE(p.srcDir, 2, lmXW, &srcOp, nullptr, DirFlags), LockTab::Permanent);
  if (!sameDir) lt.add(new DirLTE(p.dstDir, 2, lmXW, &dstOwnOp, nullptr, DirFlags), LockTab::Permanent);
  bool movedHeld = true;
  addMoved(lt, &movedOp, p.srcDir, movedInode);
  Victim tgt;
  if (targetInode != NoInode) addVictim(lt, tgt, FileUID{p.dstDir.snapId, targetInode, 0});

  DirUpdateDesc sdud, ddud, dotdud;
  FileUID sfound{}, dfound{};
  bool replace = false;
  OpenFile *srcFile = nullptr, *dstFile = nullptr, *mf = nullptr;
  bool movedIsDir = false, dirMove = false;
  Errno rc;
  // Until both names and the locked files agree.
  for (int pass = 0;; pass++) {
    // A name that keeps changing under the locks is the directory's fault.
    if (pass > 16) return E_METADATA;
    if ((rc = lt.lockAll(p.sg)) != E_OK) return rc;
    srcFile = srcOp.fsOfP;
    dstFile = dstOp.fsOfP;
    if (!srcFile->metadata.inode.isDirectory() || !dstFile->metadata.inode.isDirectory()) return E_NOTDIR;
    if (p.cred != nullptr) {
      if (Errno a = srcFile->metadata.iaccess(SrcRights, Nfs4SrcMask, p.cred)) return a;
      if (Errno a = dstFile->metadata.iaccess(sameDir ? SameDirRights : DstRights, Nfs4DstMask, p.cred)) return a;
    }
    bool ancestorRefused = false;
    if (movedHeld) {
      mf = movedOp.fsOfP;
      if ((rc = mf->metadata.getInode(AnyGeneration, FileMetadata::GI_COPY_SNAP, nullptr)) != E_OK) return rc;
      movedIsDir = mf->metadata.inode.isDirectory();
      dirMove = !sameDir && movedIsDir;
      if (dirMove && p.dstDir.inodeNum != uint32_t(INODENUM_ROOT_DIR)) {
        rc = checkAncestors(int(movedInode), int(p.srcDir.inodeNum), p.sg, &lt, &dstOp);
        if (rc == E_WOULDBLOCK) continue;
        if (rc == E_INVAL)
          ancestorRefused = true;
        else if (rc != E_OK)
          return rc;
      }
    }
    lt.releaseTransients();

    if ((rc = findForDelete(srcOp, p.srcName, &sdud, &sfound)) != E_OK) return rc;
    if (sfound.inodeNum != movedInode || !movedHeld) {
      // The name names another file now: that one moves.
      if (movedHeld) lt.del(int(movedInode));
      movedInode = sfound.inodeNum;
      if (movedInode == targetInode) return E_NOENT;
      addMoved(lt, &movedOp, p.srcDir, movedInode);
      movedHeld = true;
      continue;
    }
    if (!generationsMatch(mf->metadata.inode.generation, sfound.gen) || mf->metadata.inode.nlink == 0)
      return E_NOENT;
    if (ancestorRefused) return E_INVAL;

    rc = findForDelete(dstOp, p.dstName, &ddud, &dfound);
    if (rc == E_NOENT) {
      if (tgt.added) lt.del(int(targetInode));
      tgt.oi = nullptr;
      tgt.added = false;
      targetInode = NoInode;
      replace = false;
      if ((rc = prepInsertAt(dstOp, p.dstName, &ddud)) != E_OK) return rc;
    } else if (rc != E_OK) {
      return rc;
    } else if (dfound.inodeNum == movedInode) {
      // Two names of one file: nothing to move.
      return E_OK;
    } else if (dfound.inodeNum == targetInode && tgt.added) {
      OpenFile* tf = tgt.op.fsOfP;
      if (tgt.oi == nullptr || tf == nullptr || !generationsMatch(tf->metadata.inode.generation, dfound.gen) ||
          tf->metadata.inode.nlink == 0)
        return E_NOENT;
      replace = true;
    } else {
      // Another file has the destination name now: that one is replaced.
      if (tgt.added) lt.del(int(targetInode));
      tgt.oi = nullptr;
      tgt.added = false;
      targetInode = dfound.inodeNum;
      addVictim(lt, tgt, FileUID{p.dstDir.snapId, targetInode, 0});
      continue;
    }
    // The destination's preparation may have split the block of the
    // source's name.
    if (sameDir && (rc = adjustDeleteDir(srcOp, &sdud)) != E_OK) return rc;
    break;
  }
  if (sfound.snapId != 0) return E_SNAP_NOT_PERMITTED;

  if (p.cred != nullptr) {
    if (Errno a = dstFile->metadata.iaccess(0, movedIsDir ? Nfs4AddSubdir : Nfs4AddFile, p.cred)) return a;
    if (Errno a = mf->metadata.iaccess(0, Nfs4MovedMask, p.cred)) return a;
  }
  OpenFile* tf = replace ? tgt.op.fsOfP : nullptr;
  const bool tIsDir = tf != nullptr && tf->metadata.inode.isDirectory();
  const int srcLinks = srcFile->metadata.inode.nlink, dstLinks = dstFile->metadata.inode.nlink;
  if (dirMove) {
    const FileUID oldParent{0, p.srcDir.inodeNum, srcFile->metadata.inode.generation};
    if ((rc = prepChangeDotDot(movedOp, oldParent, &dotdud, 1)) != E_OK) return rc;
    if (!tIsDir && dstLinks > MaxNlink - 1) return E_MLINK;
  }
  if (stickyRefuses(srcFile, mf, p.cred)) return E_PERM;
  int tLinks = 0;
  if (tf != nullptr) {
    if (tIsDir && !movedIsDir) return E_ISDIR;
    if (!tIsDir && movedIsDir) return E_NOTDIR;
    if (tIsDir && (rc = checkDeleteDir(&tgt.op, tf, int(p.dstDir.inodeNum))) != E_OK) return rc;
    if (stickyRefuses(dstFile, tf, p.cred)) return E_PERM;
    if ((rc = preserveForSnapshot(p.sg, tf)) != E_OK) return rc;
    tLinks = tf->metadata.inode.nlink;
  }
  // The counts that change, each checked before anything is logged.
  const bool commonParentLoses = !dirMove && tIsDir;
  const bool dstGains = dirMove && !tIsDir;
  if (dirMove && (rc = checkNlinkChange(p.sg, srcFile, srcLinks - 1)) != E_OK) return rc;
  if (dstGains && (rc = checkNlinkChange(p.sg, dstFile, dstLinks + 1)) != E_OK) return rc;
  if (commonParentLoses && (rc = checkNlinkChange(p.sg, dstFile, dstLinks - 1)) != E_OK) return rc;
  const int tNewLinks = tIsDir ? 0 : tLinks - 1;
  if (tf != nullptr && (rc = checkNlinkChange(p.sg, tf, tNewLinks)) != E_OK) return rc;
  const bool tLastLink = tf != nullptr && tNewLinks == 0;
  if (tLastLink && (rc = p.im->markToBeDeleted(int(tf->getInodeNum()))) != E_OK) return rc;

  const LogRecordType insertType = dirInsertLogType(p.sg->sgDesc);
  LogReservations res(p.lf);
  rc = res.take(LogDirDelete, 0);
  if (rc == E_OK && dirMove) rc = res.take(LogSnapFileNlink, 0);
  if (rc == E_OK && dstGains) rc = res.take(LogSnapFileNlink, 0);
  if (rc == E_OK && dirMove) rc = res.take(insertType, dirNameLogBytes(".."));
  if (rc == E_OK && commonParentLoses) rc = res.take(LogSnapFileNlink, 0);
  if (rc == E_OK && tf != nullptr) rc = res.take(LogSnapFileNlink, 0);
  if (rc == E_OK) rc = res.take(insertType, dirNameLogBytes(p.dstName));
  if (rc != E_OK) return rc;

  // Both names in one block: one buffer and one update for both.
  const bool oneBlock = sameDir && sdud.blockNum == ddud.blockNum;
  UpdateSet set;
  if ((rc = sdud.lockBufDesc(srcOp)) != E_OK) return rc;
  set.addBlock(&sdud);
  if (oneBlock) {
    ddud.bd = sdud.bd;
  } else {
    if ((rc = ddud.lockBufDesc(dstOp)) != E_OK) return rc;
    set.addBlock(&ddud);
  }
  if (dirMove) {
    if ((rc = dotdud.lockBufDesc(movedOp)) != E_OK) return rc;
    set.addBlock(&dotdud);
    set.addInode(&srcFile->metadata);
  }
  if (dstGains || commonParentLoses) set.addInode(&dstFile->metadata);
  if (tf != nullptr) set.addInode(&tf->metadata);
  if ((rc = set.begin()) != E_OK) return rc;
  res.consumed();

  int64_t lsnFirst = 0, lsnLast = 0, lsn = 0;
  unsigned empty = 0;
  const int dstType = entryTypeOf(dstFile);
  // From the first record on the rename cannot be taken back.
  rc = logDeleteDir(srcOp, &sdud, beginCompound, &lsnFirst);
  if (rc == E_OK && dirMove) rc = ChangeNlink(srcFile, srcLinks - 1, continueCompound, &lsn);
  if (rc == E_OK && dstGains) rc = ChangeNlink(dstFile, dstLinks + 1, continueCompound, &lsn);
  if (rc == E_OK && dirMove)
    rc = logReplaceDir(movedOp, &dotdud, DirInodeNum(p.dstDir.inodeNum, 0x4000, entryTypeOf(mf)),
                       dstFile->metadata.inode.generation, continueCompound, &lsn, nullptr);
  if (rc == E_OK && commonParentLoses) rc = ChangeNlink(dstFile, dstLinks - 1, continueCompound, &lsn);
  if (rc == E_OK && tf != nullptr) rc = ChangeNlink(tf, tNewLinks, continueCompound, &lsn);
  const DirInodeNum movedEntry(movedInode, mf->metadata.inode.mode, dstType);
  const uint32_t movedGen = mf->metadata.inode.generation;
  if (rc == E_OK)
    rc = replace ? logReplaceDir(dstOp, &ddud, movedEntry, movedGen, endCompound, &lsnLast, nullptr)
                 : logInsertDir(dstOp, &ddud, movedEntry, movedGen, endCompound, &lsnLast, oneBlock ? &sdud : nullptr);
  if (rc == E_OK) rc = applyDeleteDir(srcOp, &sdud, &empty, nullptr, 0);
  if (rc == E_OK && dirMove) rc = applyReplaceDir(movedOp, &dotdud, nullptr, 0);
  if (rc == E_OK) rc = replace ? applyReplaceDir(dstOp, &ddud, nullptr, 0) : applyInsertDir(dstOp, &ddud, nullptr, 0);
  if (rc != E_OK) {
    set.cancelAll();
    return panicAfterLogging(p.sg, rc);
  }
  set.end(lsnFirst, lsnLast);
  if (tLastLink) setRemoved(tf);
  if (empty && !oneBlock && sdud.blockNum != 0) *mergeBlock = sdud.blockNum;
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
