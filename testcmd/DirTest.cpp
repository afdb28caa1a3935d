// "dir sgname inode op...": a directory of the file system, locked in ro in
// an operation of its own for each op:
//   read B [LEVEL]   block B through the buffer cache, its header checked:
//                    "read B: err E level L entries N", then one line
//                    "  \"NAME\" inode I gen G snap S" per entry; with LEVEL
//                    (-1 to 3) the block's dump after them
//   lookup NAME      the name looked up as internal callers do (the
//                    directory locked in xw): "lookup NAME: err E inode I gen
//                    G snap S"
//   room NAME        room for the name found as a create finds it (the
//                    directory locked in wf, the directory grown where it
//                    must; nothing is inserted): "room NAME: err E block B
//                    start S len L span P", and " mode M" when the lock
//                    was raised to M
//   compact B        block B merged with its sibling while both are empty,
//                    up the levels, the directory shrinking when its last
//                    block goes (the directory locked in xw): "compact B:
//                    err E"
// and the entry changes a namespace operation makes, each one logged
// transaction on its block (the directory locked in xw) through the file
// system's log:
//   log G            the file system's log group G recovered and installed
//                    as its log for the command where it has none: "log G:
//                    err E"
//   insert NAME I    NAME entered for the regular file of inode I
//                    (generation 1), the directory grown where it must:
//                    "insert NAME: err E block B start S"
//   delete NAME      NAME's entry removed, an emptied block merged with its
//                    sibling: "delete NAME: err E block B empty X"
//   parent I         ".." renamed to directory inode I (generation 1), the
//                    old parent read from it first: "parent I: err E"

#include "testcmd/DirTest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "dir/DirGrow.h"
#include "dir/DirLookup.h"
#include "dir/Direct.h"
#include "dir/DirReplay.h"
#include "dir/DirUpdate.h"
#include "log/LogFile.h"
#include "openfile/FSOperation.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/LLFileTest.h"

namespace {

// The directory locked in mode for op, its inode read.
Errno lockDir(FSOperation& op, StripeGroup* sg, uint32_t ino, LockModeEnum mode) {
  OpenFile* f = nullptr;
  Errno rc = op.createLockedFile(sg, FileUID{SNAPID_ROOT, ino, 0xFFFFFFFFu}, 0, mode, &f, nullptr, 0);
  if (rc == E_OK) rc = f->metadata.getInode(0xFFFFFFFFu, 0, nullptr);
  return rc;
}

// A block number: a whole decimal number, not negative.
bool blockNumber(const char* arg, long long* block) {
  char* end = nullptr;
  *block = strtoll(arg, &end, 10);
  return *end == '\0' && *block >= 0;
}

void readBlock(StripeGroup* sg, uint32_t ino, int64_t block, int level) {
  FSOperation op;
  Errno rc = lockDir(op, sg, ino, lmRO);
  Direct dir;
  BufferDesc* bd = nullptr;
  if (rc == E_OK) rc = accessDir(op, block, 0, &bd, &dir, nullptr, 1);
  if (rc != E_OK) {
    dprintf("read %lld: err %d\n", static_cast<long long>(block), rc);
    return;
  }
  dprintf("read %lld: err 0 level %d entries %d\n", static_cast<long long>(block), dir.hashTreeLevel(),
          dir.header()->nEntries.get());
  char name[MAX_DIR_NAME + 1];
  FileUID e;
  int cursor = 0;
  while ((rc = dir.getEntry(&cursor, &e, name)) == E_OK)
    dprintf("  \"%s\" inode %u gen %u snap %d\n", name, e.inodeNum, GenNum{e.gen}.host(), e.snapId);
  if (rc != E_NOENT) dprintf("  entries: err %d\n", rc);
  if (level >= -1 && level <= 3) dir.dump(-1, level);
}

void lookupName(StripeGroup* sg, uint32_t ino, const char* name) {
  FileUID out;
  const Errno rc = lookupFile(FileUID{SNAPID_ROOT, ino, 0xFFFFFFFFu}, name, sg, &out);
  if (rc != E_OK)
    dprintf("lookup %s: err %d\n", name, rc);
  else
    dprintf("lookup %s: err 0 inode %u gen %u snap %d\n", name, out.inodeNum, GenNum{out.gen}.host(), out.snapId);
}

void findRoom(StripeGroup* sg, uint32_t ino, const char* name) {
  FSOperation op;
  Errno rc = lockDir(op, sg, ino, lmWF);
  const uint32_t hash = foldName(name);
  int64_t block = 0;
  LockModeEnum mode = lmNL;
  if (rc == E_OK) rc = accessHashBucket(op, hash, &block, &mode);
  DirUpdateDesc dud;
  if (rc == E_OK) rc = prepInsertDir(op, name, hash, block, &dud, &mode, 1);
  if (rc != E_OK) {
    dprintf("room %s: err %d\n", name, rc);
    return;
  }
  dprintf("room %s: err 0 block %lld start %u len %d span %d", name, static_cast<long long>(dud.blockNum),
          unsigned(dud.start), dud.entryLen, dud.spanLen);
  if (mode != lmNL) dprintf(" mode %d", int(mode));
  dprintf("\n");
}

void compactBlock(StripeGroup* sg, uint32_t ino, int64_t block) {
  FSOperation op;
  Errno rc = lockDir(op, sg, ino, lmXW);
  if (rc == E_OK) rc = compactDir(op, block);
  dprintf("compact %lld: err %d\n", static_cast<long long>(block), rc);
}

int entryTypeOf(FSOperation& op) { return static_cast<const DirLayout*>(op.fsOfP->metadata.dirLayoutP)->entryType; }

// dud's prepared change as one transaction: log room for its record, the
// block locked, the updates begun, the record (log), the apply, the end.
// Before the record an error cancels what was begun and gives the room
// back.
template <typename Log, typename Apply>
Errno transact(FSOperation& op, DirUpdateDesc* dud, LogRecordType type, int varLen, Log log, Apply apply) {
  LogFile* lf = op.fsOfP->sgP->lfP;
  if (lf == nullptr) return E_NO_LOG;
  if (Errno rc = lf->reserve(type, varLen, 1)) return rc;
  Errno rc = dud->lockBufDesc(op);
  // No record of these changes names an inode: the block's update alone.
  if (rc == E_OK) rc = dud->beginUpdates(nullptr, 0, nullptr);
  if (rc == E_OK) {
    int64_t lsn = 0;
    rc = log(&lsn);
    if (rc == E_OK) {
      rc = apply();
      dud->endUpdates(lsn, lsn, nullptr, 0);
      return rc;
    }
    dud->cancelUpdates(nullptr, 0);
  }
  lf->releaseReservation(type, varLen, 1);
  return rc;
}

// The directory locked in xw for op, and the block name belongs in.
Errno bucketFor(FSOperation& op, StripeGroup* sg, uint32_t ino, const char* name, int64_t* block,
                LockModeEnum* mode) {
  Errno rc = lockDir(op, sg, ino, lmXW);
  if (rc == E_OK) rc = accessHashBucket(op, foldName(name), block, mode);
  return rc;
}

void insertName(StripeGroup* sg, uint32_t ino, const char* name, uint32_t fileIno) {
  FSOperation op;
  const uint32_t hash = foldName(name);
  int64_t block = 0;
  LockModeEnum mode = lmNL;
  DirUpdateDesc dud;
  Errno rc = bucketFor(op, sg, ino, name, &block, &mode);
  if (rc == E_OK) rc = prepInsertDir(op, name, hash, block, &dud, &mode, 1);
  if (rc == E_OK)
    rc = transact(
        op, &dud, dirInsertLogType(sg->sgDesc), dirNameLogBytes(name),
        [&](int64_t* lsn) {
          return logInsertDir(op, &dud, DirInodeNum(fileIno, 0x8000, entryTypeOf(op)), GenNum::fromHost(1).stored, singleRecord, lsn,
                              nullptr);
        },
        [&] { return applyInsertDir(op, &dud, nullptr, 0); });
  if (rc != E_OK)
    dprintf("insert %s: err %d\n", name, rc);
  else
    dprintf("insert %s: err 0 block %lld start %u\n", name, static_cast<long long>(dud.blockNum),
            unsigned(dud.start));
}

void deleteName(StripeGroup* sg, uint32_t ino, const char* name) {
  FSOperation op;
  const uint32_t hash = foldName(name);
  int64_t block = 0;
  LockModeEnum mode = lmNL;
  DirUpdateDesc dud;
  FileUID found;
  unsigned empty = 0;
  Errno rc = bucketFor(op, sg, ino, name, &block, &mode);
  if (rc == E_OK) rc = prepDeleteDir(op, name, hash, block, &dud, &found, &mode, 1);
  // The block was let go: the entry found again where it is now.
  if (rc == E_OK) rc = adjustDeleteDir(op, &dud);
  if (rc == E_OK)
    rc = transact(
        op, &dud, LogDirDelete, 0, [&](int64_t* lsn) { return logDeleteDir(op, &dud, singleRecord, lsn); },
        [&] { return applyDeleteDir(op, &dud, &empty, nullptr, 0); });
  if (rc == E_OK) {
    op.releaseBuffer(dud.blockNum, 0, lmNL);
    if (empty && dud.blockNum != 0) rc = compactDir(op, dud.blockNum);
  }
  if (rc != E_OK)
    dprintf("delete %s: err %d\n", name, rc);
  else
    dprintf("delete %s: err 0 block %lld empty %u\n", name, static_cast<long long>(dud.blockNum), empty);
}

void changeParent(StripeGroup* sg, uint32_t ino, uint32_t parent) {
  FSOperation op;
  const uint32_t hash = foldName("..");
  int64_t block = 0;
  LockModeEnum mode = lmNL;
  FileUID old;
  DirUpdateDesc dud;
  Errno rc = bucketFor(op, sg, ino, "..", &block, &mode);
  if (rc == E_OK) rc = lookupDirEntry(op, "..", hash, block, &old, &mode, nullptr);
  if (rc == E_OK) rc = prepChangeDotDot(op, old, &dud, 1);
  if (rc == E_OK)
    rc = transact(
        op, &dud, dirInsertLogType(sg->sgDesc), dirNameLogBytes(".."),
        [&](int64_t* lsn) {
          return logReplaceDir(op, &dud, DirInodeNum(parent, 0x4000, entryTypeOf(op)), GenNum::fromHost(1).stored, singleRecord, lsn,
                               nullptr);
        },
        [&] { return applyReplaceDir(op, &dud, nullptr, 0); });
  dprintf("parent %u: err %d\n", parent, rc);
}

}  // namespace

bool runDirTest(const char* rest) {
  char fsName[SG_NAME_MAX] = "";
  unsigned ino = 0;
  int used = 0;
  if (sscanf(rest, " %255s %u%n", fsName, &ino, &used) != 2) {
    dprintf("usage: test dir sgname inode (read B [LEVEL] | lookup NAME | room NAME | compact B | log G | insert NAME I | delete NAME | parent I)...\n");
    return false;
  }
  StripeGroup* sg = nullptr;
  const Errno rc = useTestFs(fsName, &sg);
  if (sg == nullptr) return true;
  if (rc != E_OK) {
    dprintf("dir %s: err %d\n", fsName, rc);
    sg->EndUse();
    return true;
  }
  bool ok = true;
  for (const char* p = rest + used; ok;) {
    char op[16] = "", arg[MAX_DIR_NAME + 1] = "";
    int n = 0;
    if (sscanf(p, " %15s %255s%n", op, arg, &n) != 2) break;
    p += n;
    if (strcmp(op, "read") == 0) {
      long long block = 0;
      int level = -2, m = 0;
      if (sscanf(p, " %d%n", &level, &m) == 1) p += m;
      ok = blockNumber(arg, &block);
      if (ok) readBlock(sg, ino, block, level);
    } else if (strcmp(op, "lookup") == 0) {
      lookupName(sg, ino, arg);
    } else if (strcmp(op, "room") == 0) {
      findRoom(sg, ino, arg);
    } else if (strcmp(op, "log") == 0) {
      long long g = 0;
      ok = blockNumber(arg, &g);
      if (ok) dprintf("log %lld: err %d\n", g, useTestLog(sg, g));
    } else if (strcmp(op, "insert") == 0) {
      unsigned file = 0;
      int m = 0;
      ok = sscanf(p, " %u%n", &file, &m) == 1;
      if (ok) {
        p += m;
        insertName(sg, ino, arg, file);
      }
    } else if (strcmp(op, "delete") == 0) {
      deleteName(sg, ino, arg);
    } else if (strcmp(op, "parent") == 0) {
      long long parent = 0;
      ok = blockNumber(arg, &parent) && parent <= UINT32_MAX;
      if (ok) changeParent(sg, ino, uint32_t(parent));
    } else if (strcmp(op, "compact") == 0) {
      long long block = 0;
      ok = blockNumber(arg, &block);
      if (ok) compactBlock(sg, ino, block);
    } else {
      ok = false;
    }
  }
  if (!ok) dprintf("usage: test dir sgname inode (read B [LEVEL] | lookup NAME | room NAME | compact B | log G | insert NAME I | delete NAME | parent I)...\n");
  sg->EndUse();
  return ok;
}
