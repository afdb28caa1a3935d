/*
 * Takes, keeps and gives back the set of file locks one operation needs. Entries are added in any
 * order; lockAll sorts them by inode and has each lock its file through its own FSOperation,
 * starting over when an oplock has to be broken. Releasing an entry's lock does not remove it from
 * the table, so a later lockAll can take it again. Open instances outlive those releases and go
 * separately, through ldestroy or the deferred list. Calls into other layers go through the
 * lockTabCalls table, where several slots may be null.
 */
#include "dir/LockTab.h"

#include <climits>

#include "classes/basic/LogAssert.h"
#include "inode/FileMetadata.h"
#include "lockmgr/SharedHashTab.h"
#include "openfile/FileCache.h"
#include "openfile/OpenFile.h"
#include "openfile/OpenInstance.h"
#include "stripe/StripeGroup.h"

namespace {

// The open-file layer's own instances, locked through the entry's
// operation.
Errno createInstance(OpenInstance** out, StripeGroup* sg, FileUID uid, FSOperation* op, OperationLockMode opMode,
                     LockModeEnum mode, int64_t value, OpenInstancePurpose purpose, int flags) {
  return op->createOpenInstance(out, sg, uid, opMode, mode, value, purpose, nullptr, flags);
}
void deleteInstance(OpenInstance* oi) { (void)oi->deleteOpenInstance(); }

}  // namespace

// With these defaults a directory that needs its blocks copied to a snapshot fails with E_NOSYS,
// while an instance's oplock step is skipped and counts as success.
LockTabCalls lockTabCalls = {createInstance, nullptr, deleteInstance, nullptr, nullptr, nullptr};

LockTabEntry::LockTabEntry(FileUID uid, OperationLockMode opMode, LockModeEnum mode, FSOperation* op,
                           OpenFile** out, int flags)
    : uid(uid), opMode(opMode), mode(mode), flags(flags), op(op), fileOut(out) {
  if (fileOut != nullptr) *fileOut = nullptr;
}

// Only the lock and the count are dealt with here. An instance must be destroyed or extracted
// earlier, since a base destructor no longer reaches the derived ldestroy.
LockTabEntry::~LockTabEntry() {
  lrelease();
  if (counted) globalFS->nLockTabFiles.fetch_sub(1);
}

Errno LockTabEntry::allocOp() {
  if (op == nullptr) op = &ownOp_;
  return E_OK;
}

// Harmless to repeat: an unlocked entry is left alone. The caller's file pointer is cleared too,
// because it is only meaningful under the lock.
void LockTabEntry::lrelease() {
  if (!locked) return;
  op->relAllLocks();
  locked = false;
  if (fileOut != nullptr) *fileOut = nullptr;
}

void LockTabEntry::brelease() {
  if (!locked) return;
  op->relAllBuffers(0);
}

// The global count covers entries that have ever locked a file, not locks held now: locking again
// after lrelease does not add to it, and the destructor subtracts once.
Errno LockTabEntry::lockFile(StripeGroup* sg, int lockFlags) {
  OpenFile* f = nullptr;
  const Errno rc = op->createLockedFile(sg, uid, opMode, mode, &f, nullptr, lockFlags);
  if (rc != E_OK) return rc;
  LOGASSERT(f != nullptr);
  locked = true;
  if (!counted) {
    counted = true;
    globalFS->nLockTabFiles.fetch_add(1);
  }
  if (fileOut != nullptr) *fileOut = f;
  return E_OK;
}

Errno DirLTE::lock(StripeGroup* sg) {
  if (locked) return E_OK;
  if (Errno rc = allocOp()) return rc;
  bool copied = false;
  for (;;) {
    Errno rc = lockFile(sg, flags);
    if (rc != E_OK) return rc;
    OpenFile* f = op->fsOfP;
    rc = f->metadata.getInode(uid.gen, FileMetadata::GI_COPY_SNAP, nullptr);
    int copiedTo = 0;
    if (rc == E_OK) {
      AVPHolder avp;
      copiedTo = f->metadata.inode.dataCopiedSnapId;
    }
    // With the newest snapshot 7 and data copied up to 5, the lock is dropped, the copy made and
    // the directory locked again. The copied flag allows this once, so a snapshot arriving
    // meanwhile does not cause another round.
    if (rc == E_OK && !copied && copiedTo < sg->newestSnapId()) {
      // The snapshot gets the directory's blocks before they change: the
      // copy takes locks of its own.
      lrelease();
      copied = true;
      rc = lockTabCalls.copyDataOnWrite != nullptr ? lockTabCalls.copyDataOnWrite(sg, uid, 0, INT64_MAX) : E_NOSYS;
      if (rc != E_OK) return rc;
      continue;
    }
    if (rc == E_OK && op->fileLockMode != mode) {
      // A lookup raised the operation's lock: taken back to the entry's
      // mode without token traffic.
      LOGASSERT(op->fileLockMode == lmLX);
      LockModeEnum got = mode;
      f->inodeLk.downgrade_lock_vorle(f, op->fileLockMode, mode, &got);
      op->fileLockMode = got;
    }
    if (rc != E_OK) lrelease();
    return rc;
  }
}

Errno FileLTE::lock(StripeGroup* sg) {
  if (locked) return E_OK;
  if (Errno rc = allocOp()) return rc;
  return lockFile(sg, flags);
}

Errno ReadLTE::lock(StripeGroup* sg) {
  if (locked) return E_OK;
  if (Errno rc = allocOp()) return rc;
  return lockFile(sg, flags);
}

// The out pointer must stay valid as long as the entry, and must not be null by the time lock
// runs, which reads through it untested.
void InstLTE::ILTECreate(FileUID u, FSOperation* o, int64_t v, OpenInstancePurpose p, OpenInstance** out,
                         unsigned noOp, int fl) {
  uid = u;
  op = o;
  value = v;
  purpose = p;
  oiOut = out;
  noOplock = noOp;
  flags = fl;
  if (oiOut != nullptr) *oiOut = nullptr;
}

Errno InstLTE::lock(StripeGroup* sg) {
  if (locked) return E_OK;
  if (Errno rc = allocOp()) return rc;
  Errno rc = E_OK;
  // An instance left from an earlier lock is reused after lrelease: only its file is locked again,
  // and the instance is pointed at the file found.
  if (*oiOut != nullptr) {
    OpenFile* f = nullptr;
    rc = op->createLockedFile(sg, uid, opMode, mode, &f, nullptr, flags | 0x10);
    if (rc == E_OK && lockTabCalls.setInstanceFile != nullptr) lockTabCalls.setInstanceFile(*oiOut, f);
  } else {
    rc = lockTabCalls.createOpenInstance != nullptr
             ? lockTabCalls.createOpenInstance(oiOut, sg, uid, op, opMode, mode, value, purpose, flags | 0x10)
             : E_NOSYS;
    if (rc != E_OK) *oiOut = nullptr;
  }
  if (rc != E_OK) return rc;
  LOGASSERT(*oiOut != nullptr);
  locked = true;
  file_ = op->fsOfP;
  if (purpose != OIPurposeOplock || noOplock != 0 || file_ == nullptr) return E_OK;
  uint32_t fileMode = 0;
  {
    AVPHolder avp;
    fileMode = file_->metadata.inode.mode;
  }
  // Only regular files go on to the oplock: mode 0x81A4 masks to 0x8000 and continues, a
  // directory's 0x41ED gives 0x4000 and returns.
  if ((fileMode & 0xF000) != 0x8000) return E_OK;
  file_->objMutex.acquire();
  rc = lockTabCalls.oplockOpenNonBlocking != nullptr ? lockTabCalls.oplockOpenNonBlocking(*oiOut, 2) : E_OK;
  file_->objMutex.release();
  // Any result but a conflict counts as locked. On a conflict the file lock goes but the instance
  // stays, because oplockbreak waits on it.
  if (rc != E_OPLOCK_BREAK) return E_OK;
  lrelease();
  return E_OPLOCK_BREAK;
}

// Runs after lrelease, so it uses the file pointer remembered by lock rather than the operation's.
Errno InstLTE::oplockbreak() {
  if (file_ == nullptr || *oiOut == nullptr || lockTabCalls.oplockOpen == nullptr) return E_INVAL;
  file_->objMutex.acquire();
  const Errno rc = lockTabCalls.oplockOpen(*oiOut, 2);
  file_->objMutex.release();
  return rc;
}

void InstLTE::ldestroy() {
  if (oiOut == nullptr || *oiOut == nullptr) return;
  if (lockTabCalls.deleteOpenInstance != nullptr) lockTabCalls.deleteOpenInstance(*oiOut);
  *oiOut = nullptr;
}

// Ownership passes to the caller; with the slot emptied, a later ldestroy finds nothing to delete.
OpenInstance* InstLTE::extractOI() {
  if (oiOut == nullptr) return nullptr;
  OpenInstance* oi = *oiOut;
  *oiOut = nullptr;
  return oi;
}

// The counted flag is read before the entry is gone; one entry that ever locked a file is enough
// to request the trim.
void LockTab::deleteEntry(LockTabEntry* e) {
  if (e == nullptr) return;
  if (e->counted) trimCache = true;
  delete e;
}

// Permanent entries get the birthday INT_MAX and so are never chosen as victim. In a full table
// with transients born at 3 and 7, the one from 3 goes. With no transient the assertion fails, so
// callers unsure of room ask canAdd first.
void LockTab::add(LockTabEntry* entry, AddOption transient) {
  if (nEntries == MAX_LOCKTAB) {
    int minBirthday = INT_MAX, victim = -1;
    for (int i = 0; i < nEntries; i++)
      if (entries_[i] != nullptr && entries_[i]->birthday < minBirthday) {
        minBirthday = entries_[i]->birthday;
        victim = entries_[i]->inode();
      }
    LOGASSERT(minBirthday != INT_MAX);
    del(victim);
    LOGASSERT(nEntries < MAX_LOCKTAB);
  }
  if (entry != nullptr) entry->birthday = transient == Transient ? addCounter_ : INT_MAX;
  addCounter_++;
  entries_[nEntries++] = entry;
}

bool LockTab::canAdd() const {
  if (nEntries < MAX_LOCKTAB) return true;
  for (int i = 0; i < nEntries; i++)
    if (entries_[i] != nullptr && entries_[i]->birthday != INT_MAX) return true;
  return false;
}

// The later entries move down one place, so positions in the table do not survive this call. The
// extracted instance is parked in defer_, which must have a free slot.
void LockTab::del(int inode) {
  for (int i = 0; i < nEntries; i++) {
    LockTabEntry* e = entries_[i];
    if (e == nullptr || e->inode() != inode) continue;
    e->lrelease();
    if (OpenInstance* oi = e->extractOI()) {
      LOGASSERT(nDefer < MAX_OIDEFER);
      defer_[nDefer++] = oi;
    }
    deleteEntry(e);
    for (int j = i + 1; j < nEntries; j++) entries_[j - 1] = entries_[j];
    entries_[--nEntries] = nullptr;
    return;
  }
}

Errno LockTab::lockAll(StripeGroup* sg) {
  for (int i = 0; i < nEntries; i++)
    if (entries_[i] == nullptr) return E_NOMEM;
  // A stable exchange sort: entries of one inode keep their order.
  for (int i = 1; i < nEntries; i++)
    for (int j = i; j > 0 && entries_[j - 1]->inode() > entries_[j]->inode(); j--) {
      LockTabEntry* t = entries_[j - 1];
      entries_[j - 1] = entries_[j];
      entries_[j] = t;
    }
  // Sorting has put equal inodes side by side, so comparing neighbours finds every duplicate.
  // Nothing has been locked or released yet at this point.
  for (int i = 1; i < nEntries; i++)
    if (entries_[i - 1]->inode() == entries_[i]->inode()) return E_INVAL;

  int first = 0;
  // Say 10 and 30 are locked and 20 was added between them: first stops at 20, 30 is released,
  // then 20 and 30 are taken in order while 10 stays held.
  if (nDefer < MAX_OIDEFER) {
    while (first < nEntries && entries_[first]->locked) first++;
    // What follows the first unlocked entry may have been taken out of
    // order: it is taken again.
    for (int i = first + 1; i < nEntries; i++) entries_[i]->lrelease();
  } else {
    // The deferred list is full, so all locks are given up before its instances are deleted, and
    // locking starts from the first entry.
    for (int i = 0; i < nEntries; i++) entries_[i]->lrelease();
    destruct();
  }
  // Entries that keep their file lock still lose their buffers, so buffers obtained before this
  // call must be fetched again.
  for (int i = 0; i < first; i++) entries_[i]->brelease();

  for (int i = first; i < nEntries; i++) {
    Errno rc = entries_[i]->lock(sg);
    if (rc == E_OPLOCK_BREAK) {
      // No lock of the operation is held while the oplock is broken.
      for (int j = 0; j < i; j++) entries_[j]->lrelease();
      rc = entries_[i]->oplockbreak();
      if (rc == E_OK) {
        // The loop's increment brings i back to 0, and every entry is locked again from the lowest
        // inode.
        i = -1;
        continue;
      }
    }
    // Entries locked before the failing one stay locked; releasing them is left to the caller or
    // the destructor.
    if (rc != E_OK) return rc;
  }
  return E_OK;
}

// Only the mode is changed here. Until the next lockAll the entry is unlocked, and that call also
// retakes the entries sorted after it.
Errno LockTab::upgradeLock(StripeGroup*, int inode, LockModeEnum mode) {
  LockTabEntry* e = lookup(inode);
  if (e == nullptr) return E_INVAL;
  e->lrelease();
  e->mode = mode;
  return E_OK;
}

// There is a single retry: a second E_WOULDBLOCK is returned, as is the first when inode has no
// entry.
Errno LockTab::lockAllRaising(StripeGroup* sg, int inode, LockModeEnum mode) {
  Errno rc = lockAll(sg);
  if (rc == E_WOULDBLOCK && upgradeLock(sg, inode, mode) == E_OK) rc = lockAll(sg);
  return rc;
}

LockTabEntry* LockTab::lookup(int inode) const {
  for (int i = 0; i < nEntries; i++)
    if (entries_[i] != nullptr && entries_[i]->inode() == inode) return entries_[i];
  return nullptr;
}

// The entries stay in the table, so the next lockAll locks them again.
void LockTab::releaseTransients() {
  for (int i = 0; i < nEntries; i++)
    if (entries_[i] != nullptr && entries_[i]->birthday != INT_MAX) entries_[i]->lrelease();
}

// Three passes keep the order: all locks go first, then the instances, then the entries
// themselves. Afterwards the table is empty and can be filled again.
void LockTab::releaseAll() {
  for (int i = 0; i < nEntries; i++)
    if (entries_[i] != nullptr) entries_[i]->lrelease();
  for (int i = 0; i < nEntries; i++)
    if (entries_[i] != nullptr) entries_[i]->ldestroy();
  for (int i = 0; i < nEntries; i++) {
    deleteEntry(entries_[i]);
    entries_[i] = nullptr;
  }
  nEntries = 0;
  destruct();
}

void LockTab::destruct() {
  for (int i = 0; i < nDefer; i++) {
    if (lockTabCalls.deleteOpenInstance != nullptr) lockTabCalls.deleteOpenInstance(defer_[i]);
    defer_[i] = nullptr;
  }
  nDefer = 0;
}

LockTab::~LockTab() {
  // An operation that ends without releaseAll still lets go of the open
  // instances its entries made: each holds its file open.
  for (int i = 0; i < nEntries; i++)
    if (entries_[i] != nullptr) entries_[i]->lrelease();
  for (int i = 0; i < nEntries; i++)
    if (entries_[i] != nullptr) entries_[i]->ldestroy();
  for (int i = 0; i < nEntries; i++) {
    deleteEntry(entries_[i]);
    entries_[i] = nullptr;
  }
  nEntries = 0;
  destruct();
  if (!trimCache) return;
  // Checked last, when this table has let go of its files and no longer holds them against the
  // limit.
  if (globalFS->nCachedFiles.load() > globalFS->getEffFileCacheLimit())
    StealOpenFile(StealToLimitStat, 0);
}
