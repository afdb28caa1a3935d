// QVSLinkFile (LinkFile.h).

#include "dir/LinkFile.h"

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
#include "log/LogFile.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int TargetFlags = 0x9000000;
constexpr int DirFlags = 0xB002000;
constexpr unsigned LinkRights = 0x12;  // write and insert
constexpr unsigned Nfs4AddFile = 0x2;

struct LinkPass {
  StripeGroup* sg;
  LogFile* lf;
  FileUID dir;
  const char* name;
  FileUID file;
  ext_cred_t* cred;
};

// Everything that may refuse the link comes before the first log record: locks, name, rights,
// target, count, block preparation and log space. Each step runs only while rc is E_OK, so the
// first error falls through to the common end.
Errno linkPass(LinkPass& p, OpenFile** ofOut, int64_t* lastLsnOut) {
  LockTab lt;
  FSOperation dirOp, fileOp;
  OpenFile* lockedFile = nullptr;
  // wa as for a create: the directory's blocks carry no token of their
  // own, so one node's insert keeps the others' out.
  lt.add(new DirLTE(p.dir, 2, lmWA, &dirOp, nullptr, DirFlags), LockTab::Permanent);
  lt.add(new FileLTE(p.file, &fileOp, &lockedFile, TargetFlags), LockTab::Permanent);
  // If a lock answers E_WOULDBLOCK, the directory's entry is retaken in lmXW and the whole set is
  // locked once more.
  Errno rc = lt.lockAllRaising(p.sg, int(p.dir.inodeNum), lmXW);
  OpenFile* f = fileOp.fsOfP;
  OpenFile* dirFile = dirOp.fsOfP;
  if (rc == E_OK) {
    AVPHolder avp;
    if (!dirFile->metadata.inode.isDirectory()) rc = E_NOTDIR;
  }

  const uint32_t hash = foldName(p.name);
  int64_t block = 0;
  LockModeEnum lkMode = lmNL;
  // The block and lock mode found here are handed on to prepInsertDir, so the directory must stay
  // locked between the two calls.
  if (rc == E_OK) rc = lookupFreeName(dirOp, p.name, hash, &block, &lkMode);
  // Rights are tested after the name, so an existing name is reported as such even to a caller
  // without write permission.
  if (rc == E_OK) rc = dirFile->metadata.iaccess(LinkRights, Nfs4AddFile, p.cred);
  // The target as the caller named it: a reused inode is not linked.
  if (rc == E_OK) rc = f->metadata.getInode(p.file.gen, FileMetadata::GI_COPY_SNAP, nullptr);
  int links = 0;
  if (rc == E_OK) {
    AVPHolder avp;
    links = f->metadata.inode.nlink;
    // A count of 65534 may still rise to 65535; at 65535 the link is refused. This comes before
    // the directory test, so a directory at the limit answers E_MLINK.
    if (links > MaxNlink - 1) rc = E_MLINK;
    else if (f->metadata.inode.isDirectory()) rc = E_PERM;
  }
  // After the two tests above, only a negative new count can still fail here.
  if (rc == E_OK) rc = checkNlinkChange(p.sg, f, links + 1);
  DirUpdateDesc dud;
  if (rc == E_OK) rc = prepInsertDir(dirOp, p.name, hash, block, &dud, &lkMode, 1);

  // Space for both records is taken before anything changes, because running out of it between
  // them would leave a raised count without its name.
  LogReservations res(p.lf);
  if (rc == E_OK) rc = res.take(dirInsertLogType(p.sg->sgDesc), dirNameLogBytes(p.name));
  if (rc == E_OK) rc = res.take(LogSnapFileNlink, 0);
  if (rc == E_OK) rc = dud.lockBufDesc(dirOp);
  // This is the last step whose failure still leaves the count and the directory as they were.
  if (rc == E_OK) rc = dud.beginUpdates(f, 0, nullptr);
  if (rc == E_OK) {
    res.consumed();
    int64_t lsnFirst = 0, lsnLast = 0;
    // From the first record on the link cannot be taken back.
    rc = ChangeNlink(f, links + 1, beginCompound, &lsnFirst);
    const int entryType = static_cast<const DirLayout*>(dirFile->metadata.dirLayoutP)->entryType;
    // beginCompound on the count and endCompound on the entry tie the two records together, so the
    // count and the name belong to one update.
    if (rc == E_OK)
      rc = logInsertDir(dirOp, &dud, DirInodeNum(f->getInodeNum(), f->metadata.inode.mode, entryType),
                        f->metadata.inode.generation, endCompound, &lsnLast, nullptr);
    if (rc == E_OK) rc = applyInsertDir(dirOp, &dud, nullptr, 0);
    if (rc == E_OK) {
      // The update ends with the LSNs of both the first and the last record, since it spans the
      // two.
      dud.endUpdates(lsnFirst, lsnLast, f, 0);
      *lastLsnOut = lsnLast;
    } else {
      // A reserved append fails only with a log that cannot take records,
      // and the file's count changed already.
      rc = panicAfterLogging(p.sg, rc);
      dud.cancelUpdates(f, 0);
    }
  }
  // Reached on failure as well, even when locking itself failed, so the table and its operations
  // are wound up in one place.
  endNamespaceOp(lt, fileOp, p.dir.inodeNum, rc, ofOut);
  return rc;
}

}  // namespace

// The result pointer is cleared before the arguments are checked, so an early error also leaves it
// null. lastLsn stays 0 unless the link succeeded.
Errno QVSLinkFile(StripeGroup* sg, FileUID dir, const char* name, FileUID file, ext_cred_t* cred,
                  OpenFile** ofOut, int options) {
  if (ofOut != nullptr) *ofOut = nullptr;
  if (dir.inodeNum == 0xFFFFFFFFu || file.inodeNum == 0xFFFFFFFFu || name == nullptr || name[0] == '\0' ||
      cred == nullptr)
    return E_INVAL;
  if (dir.snapId != 0 || file.snapId != 0) return E_SNAP_NOT_PERMITTED;
  LogFile* lf = sg->lfP;
  if (lf == nullptr) return E_ROFS;
  LinkPass p{sg, lf, dir, name, file, cred};
  int64_t lastLsn = 0;
  const Errno rc = linkPass(p, ofOut, &lastLsn);
  return forceNamespaceOp(lf, rc, options, lastLsn);
}
