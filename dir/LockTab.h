#pragma once
// The file locks of one namespace operation: its entries (a directory, a
// file, a file read, an open instance) each lock their file through an
// FSOperation of their own, and the table takes them in ascending inode
// order, so that operations locking the same files never deadlock. An entry
// added below one already locked makes the table let go of what follows the
// first unlocked entry and take it again in order. The table belongs to the
// operation's thread and lives on its stack.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "lockmgr/LockModes.h"
#include "openfile/FSOperation.h"

class StripeGroup;
struct OpenFile;
struct OpenInstance;

// What an open instance is made for (the open layer's purposes; 2 an open
// that takes the SMB oplock).
using OpenInstancePurpose = int;
constexpr OpenInstancePurpose OIPurposeOplock = 2;

// The open-file layer's calls a lock table makes, installed by the layer
// that builds open instances and snapshot copies; null: 38.
struct LockTabCalls {
  // An open instance of uid made with its file locked through op (op's
  // file is the instance's).
  Errno (*createOpenInstance)(OpenInstance** out, StripeGroup* sg, FileUID uid, FSOperation* op,
                              OperationLockMode opMode, LockModeEnum mode, int64_t value,
                              OpenInstancePurpose purpose, int flags);
  // The file locked anew for an instance the entry kept.
  void (*setInstanceFile)(OpenInstance* oi, OpenFile* f);
  void (*deleteOpenInstance)(OpenInstance* oi);
  // The oplock opened without waiting (the file's mutex held): 0, or
  // E_OPLOCK_BREAK when an oplock conflicts.
  Errno (*oplockOpenNonBlocking)(OpenInstance* oi, int mode);
  // The oplock opened, waiting for its break (the file's mutex held).
  Errno (*oplockOpen)(OpenInstance* oi, int mode);
  // The file's data from offset on copied to the newest snapshot.
  Errno (*copyDataOnWrite)(StripeGroup* sg, FileUID uid, int64_t offset, int64_t len);
};
extern LockTabCalls lockTabCalls;

class LockTabEntry {
 public:
  LockTabEntry(FileUID uid, OperationLockMode opMode, LockModeEnum mode, FSOperation* op, OpenFile** out,
               int flags);
  virtual ~LockTabEntry();
  LockTabEntry(const LockTabEntry&) = delete;
  LockTabEntry& operator=(const LockTabEntry&) = delete;

  virtual Errno lock(StripeGroup* sg) = 0;
  virtual void ldestroy() {}
  virtual Errno oplockbreak() { return E_INVAL; }
  virtual OpenInstance* extractOI() { return nullptr; }

  // The entry given an operation of its own when it has none (the
  // entry's own, made with it): 0.
  Errno allocOp();
  // When locked: the operation's locks and buffers released.
  void lrelease();
  // When locked: the operation's buffers released, its file lock kept.
  void brelease();

  int inode() const { return int(uid.inodeNum); }

  int birthday = 0;
  bool counted = false;
  bool locked = false;
  FileUID uid;
  OperationLockMode opMode;
  LockModeEnum mode;
  int flags;
  FSOperation* op;
  OpenFile** fileOut;

 protected:
  // The file locked with the entry's modes (first time counted as held).
  Errno lockFile(StripeGroup* sg, int lockFlags);

 private:
  FSOperation ownOp_;
};

class DirLTE : public LockTabEntry {
 public:
  DirLTE(FileUID uid, OperationLockMode opMode, LockModeEnum mode, FSOperation* op, OpenFile** out, int flags)
      : LockTabEntry(uid, opMode, mode, op, out, flags) {}
  Errno lock(StripeGroup* sg) override;
};

class FileLTE : public LockTabEntry {
 public:
  FileLTE(FileUID uid, FSOperation* op, OpenFile** out, int flags)
      : LockTabEntry(uid, 2, lmXW, op, out, flags | 0x10) {}
  Errno lock(StripeGroup* sg) override;
};

class ReadLTE : public LockTabEntry {
 public:
  ReadLTE(FileUID uid, FSOperation* op, OpenFile** out, int flags) : LockTabEntry(uid, 1, lmRO, op, out, flags) {}
  Errno lock(StripeGroup* sg) override;
};

class InstLTE : public LockTabEntry {
 public:
  InstLTE() : LockTabEntry(FileUID{}, 2, lmXW, nullptr, nullptr, 0x10) {}
  void ILTECreate(FileUID uid, FSOperation* op, int64_t value, OpenInstancePurpose purpose, OpenInstance** out,
                  unsigned noOplock, int flags);
  Errno lock(StripeGroup* sg) override;
  void ldestroy() override;
  Errno oplockbreak() override;
  OpenInstance* extractOI() override;

  unsigned noOplock = 0;
  int64_t value = 0;
  OpenInstancePurpose purpose = 0;
  OpenInstance** oiOut = nullptr;

 private:
  OpenFile* file_ = nullptr;  // the instance's file, which the instance keeps open
};

class LockTab {
 public:
  static constexpr int MAX_LOCKTAB = 12;
  static constexpr int MAX_OIDEFER = 10;
  enum AddOption { Permanent = 0, Transient = 1 };

  LockTab() = default;
  ~LockTab();
  LockTab(const LockTab&) = delete;
  LockTab& operator=(const LockTab&) = delete;

  // The entry appended (a null one too: lockAll then fails with 12); a
  // full table first loses its oldest transient entry.
  void add(LockTabEntry* entry, AddOption transient);
  // add has room, or a transient entry to make room with.
  bool canAdd() const;
  // The first entry of inode released and deleted; an open instance it
  // held waits for destruct.
  void del(int inode);
  // Every entry locked in ascending inode order: 0; 12 a null entry; 22
  // two entries of one inode; the first error of an entry's lock.
  Errno lockAll(StripeGroup* sg);
  // The entry of inode released, to be taken in mode by the next lockAll:
  // 0, or 22 when the table has none.
  Errno upgradeLock(StripeGroup* sg, int inode, LockModeEnum mode);
  // lockAll, and once more with the entry of inode raised to mode when an
  // entry's lock asks for a stronger mode (41).
  Errno lockAllRaising(StripeGroup* sg, int inode, LockModeEnum mode);
  LockTabEntry* lookup(int inode) const;
  void releaseTransients();
  void releaseAll();
  // The deferred open instances deleted.
  void destruct();

  int nEntries = 0;
  int nDefer = 0;
  // Asks the destructor to trim the file cache.
  bool trimCache = false;

 private:
  void deleteEntry(LockTabEntry* e);

  int addCounter_ = 0;
  LockTabEntry* entries_[MAX_LOCKTAB] = {};
  OpenInstance* defer_[MAX_OIDEFER] = {};
};
