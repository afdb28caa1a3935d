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

#include "testcmd/DirTest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "dir/DirGrow.h"
#include "dir/DirLookup.h"
#include "dir/Direct.h"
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
    dprintf("  \"%s\" inode %u gen %u snap %d\n", name, e.inodeNum, e.gen, e.snapId);
  if (rc != E_NOENT) dprintf("  entries: err %d\n", rc);
  if (level >= -1 && level <= 3) dir.dump(-1, level);
}

void lookupName(StripeGroup* sg, uint32_t ino, const char* name) {
  FileUID out;
  const Errno rc = lookupFile(FileUID{SNAPID_ROOT, ino, 0xFFFFFFFFu}, name, sg, &out);
  if (rc != E_OK)
    dprintf("lookup %s: err %d\n", name, rc);
  else
    dprintf("lookup %s: err 0 inode %u gen %u snap %d\n", name, out.inodeNum, out.gen, out.snapId);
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

}  // namespace

bool runDirTest(const char* rest) {
  char fsName[SG_NAME_MAX] = "";
  unsigned ino = 0;
  int used = 0;
  if (sscanf(rest, " %255s %u%n", fsName, &ino, &used) != 2) {
    dprintf("usage: test dir sgname inode (read B [LEVEL] | lookup NAME | room NAME | compact B)...\n");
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
    } else if (strcmp(op, "compact") == 0) {
      long long block = 0;
      ok = blockNumber(arg, &block);
      if (ok) compactBlock(sg, ino, block);
    } else {
      ok = false;
    }
  }
  if (!ok) dprintf("usage: test dir sgname inode (read B [LEVEL] | lookup NAME | room NAME | compact B)...\n");
  sg->EndUse();
  return ok;
}
