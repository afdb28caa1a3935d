// "locktab sgname op...": one lock table of the file system, its entries
// added and locked as a namespace operation does:
//   dir I | file I | read I   an entry of inode I added (a directory in ro,
//                             a file in xw, a file read in ro), permanent;
//                             "tdir", "tfile", "tread" add it transient; a
//                             full table without a transient entry: "OP I:
//                             err 28"
//   lock                      every entry locked in inode order: "lock: err
//                             E held H", then "  I locked L mode M" per
//                             entry in table order
//   upgrade I                 the entry of I raised to xw: "upgrade I: err E"
//   transients                the transient entries released
//   release                   everything released: "release: held H"
// The table goes at the end of the line: "end: held H". H counts the files
// held by lock tables on the node.

#include "testcmd/LockTabTest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "dir/LockTab.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/LLFileTest.h"

namespace {

constexpr const char* Usage =
    "usage: test locktab sgname ((t)dir I | (t)file I | (t)read I | lock | upgrade I | transients | release)...\n";

LockTabEntry* makeEntry(const char* kind, uint32_t ino) {
  const FileUID uid{SNAPID_ROOT, ino, 0xFFFFFFFFu};
  if (strcmp(kind, "dir") == 0) return new DirLTE(uid, 0, lmRO, nullptr, nullptr, 0);
  if (strcmp(kind, "file") == 0) return new FileLTE(uid, nullptr, nullptr, 0);
  if (strcmp(kind, "read") == 0) return new ReadLTE(uid, nullptr, nullptr, 0);
  return nullptr;
}

int heldFiles() { return globalFS != nullptr ? globalFS->nLockTabFiles.load() : 0; }

// Runs the ops on one table; false on a word the command does not take.
bool runOps(StripeGroup* sg, const char* p) {
  LockTab t;
  std::vector<uint32_t> added;  // a full table drops transients: looked up again
  for (;;) {
    char op[16] = "";
    int n = 0;
    if (sscanf(p, " %15s%n", op, &n) != 1) break;
    p += n;
    const bool transient = op[0] == 't' && strcmp(op, "transients") != 0;
    const char* kind = transient ? op + 1 : op;
    if (strcmp(kind, "dir") == 0 || strcmp(kind, "file") == 0 || strcmp(kind, "read") == 0 ||
        strcmp(op, "upgrade") == 0) {
      unsigned ino = 0;
      if (sscanf(p, " %u%n", &ino, &n) != 1) return false;
      p += n;
      if (strcmp(op, "upgrade") == 0) {
        dprintf("upgrade %u: err %d\n", ino, t.upgradeLock(sg, int(ino), lmXW));
        continue;
      }
      if (!t.canAdd()) {
        dprintf("%s %u: err %d\n", op, ino, E_NOSPC);
        continue;
      }
      t.add(makeEntry(kind, ino), transient ? LockTab::Transient : LockTab::Permanent);
      added.push_back(ino);
    } else if (strcmp(op, "lock") == 0) {
      const Errno rc = t.lockAll(sg);
      dprintf("lock: err %d held %d\n", rc, heldFiles());
      // The entries by inode, as the lock takes them.
      std::vector<uint32_t> inodes;
      for (uint32_t ino : added)
        if (t.lookup(int(ino)) != nullptr && std::find(inodes.begin(), inodes.end(), ino) == inodes.end())
          inodes.push_back(ino);
      std::sort(inodes.begin(), inodes.end());
      for (uint32_t ino : inodes) {
        const LockTabEntry* e = t.lookup(int(ino));
        dprintf("  %u locked %d mode %s\n", ino, e->locked ? 1 : 0,
                lockmodeToString(e->locked ? e->op->fileLockMode : lmNL));
      }
    } else if (strcmp(op, "transients") == 0) {
      t.releaseTransients();
    } else if (strcmp(op, "release") == 0) {
      t.releaseAll();
      added.clear();
      dprintf("release: held %d\n", heldFiles());
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool runLockTabTest(const char* rest) {
  char fsName[SG_NAME_MAX] = "";
  int used = 0;
  if (sscanf(rest, " %255s%n", fsName, &used) != 1) {
    dprintf("%s", Usage);
    return false;
  }
  StripeGroup* sg = nullptr;
  const Errno rc = useTestFs(fsName, &sg);
  if (sg == nullptr) return true;
  if (rc != E_OK) {
    dprintf("locktab %s: err %d\n", fsName, rc);
    sg->EndUse();
    return true;
  }
  const bool ok = runOps(sg, rest + used);
  dprintf("end: held %d\n", heldFiles());
  if (!ok) dprintf("%s", Usage);
  sg->EndUse();
  return ok;
}
