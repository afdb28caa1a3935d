// The "llfile" operations on the inode files of fs1's snapshots: inode
// blocks copied into the newest snapshot and handed to an older one, asked
// of the file system's manager as every node does, and the checks whether
// a snapshot holds a block of its own. Each prints one line "op args: err N"
// and, where it names a block, that block's address in the named file.
//
//   snapcopy I      the live inode file's block of inode I copied into the
//                   newest snapshot (message 5 to the manager)
//   snapmove S I    snapshot S's block of inode I moved to the next older
//                   snapshot (message 5 to the manager)
//   snapcheck S I   snapshot S's block of inode I checked at the manager
//                   (message 6)
//   snapaddr S I    this node's view of snapshot S's block of inode I
//   wascopied S B   whether snapshot S or a newer one has block B
//   snapstatus S V  snapshot S's status taken as V until the command ends
//                   (3 being deleted, 0 not in use)
//   snapshare S T B snapshot T's pointer of block B set to snapshot S's
//                   address of it, as a move cut before its end leaves it
//   snaprace I      snapcopy on the manager, a concurrent copy winning while
//                   the block is written: the older snapshot's own block 0
//                   is set as the winner's; the line names it

#include <cstdio>
#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "fs/AllocOpen.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/LLFileTest.h"

namespace {

constexpr int ConsoleErr = 2;
constexpr int MaxMarked = 8;

// The snapshot's table entry; descMutex held.
SGSnapData* itemOf(StripeGroup* sg, int id) {
  StripeGroupDesc& d = sg->sgDesc;
  for (int i = 0; i < d.nSGSnapItems && i < d.maxSGSnapItems && d.snapDataP != nullptr; i++)
    if (d.snapDataP[i].snapId == id) return &d.snapDataP[i];
  return nullptr;
}

// The pointer of block b set to da under the update lock, then sent to
// every mount node.
Errno setPointer(LLOpenFile* f, int64_t b, const RepDiskAddr& da) {
  LLMsgIndBlockUpdate change;
  f->updateLockAcquire();
  const Errno rc = f->putBlockAddr(b, da, &change);
  f->updateLockRelease();
  return rc != E_OK ? rc : f->sendIndBlockUpdate(b, da, &change);
}

struct Race {
  RepDiskAddr winner;
  Errno rc = E_OK;
};

void winRace(LLOpenFile* older, int64_t b, void* arg) {
  auto* r = static_cast<Race*>(arg);
  r->rc = older->getBlockAddr(0, &r->winner, GbaMayWait);
  if (r->rc == E_OK) r->rc = setPointer(older, b, r->winner);
}

}  // namespace

LLSnapshotOps::~LLSnapshotOps() {
  ThMutexHolder h(&sg_->descMutex);
  for (int i = 0; i < nMarked_; i++)
    if (SGSnapData* s = itemOf(sg_, marked_[i].id)) s->snapStatus = marked_[i].status;
}

LLOpenFile* LLSnapshotOps::file(int id, Errno* rc) {
  *rc = E_OK;
  LLOpenFile* f = getSnapshotFileP(sg_, id, 1, rc);
  if (f == nullptr && *rc == E_OK) *rc = E_SNAP_INODE_FILE;
  // Copies allocate from the file system's map.
  if (f != nullptr && (f->allocP == nullptr && sg_->fsP->inodeFileP->allocP == nullptr))
    *rc = openForAllocation(sg_, ConsoleErr);
  return *rc == E_OK ? f : nullptr;
}

bool LLSnapshotOps::run(const char* op, const char** p) {
  static const struct {
    const char* name;
    int nArgs;
  } ops[] = {{"snapcopy", 1},  {"snapmove", 2}, {"snapcheck", 2}, {"snapaddr", 2}, {"wascopied", 2},
             {"snapstatus", 2},   {"snapshare", 3}, {"snaprace", 1}};
  int nArgs = -1;
  for (const auto& o : ops)
    if (strcmp(op, o.name) == 0) nArgs = o.nArgs;
  if (nArgs < 0) return false;
  long long a[3] = {0, 0, 0};
  for (int k = 0; k < nArgs; k++) {
    int m = 0;
    if (sscanf(*p, " %lld%n", &a[k], &m) != 1) {
      dprintf("%s: usage\n", op);
      return true;
    }
    *p += m;
  }
  Errno rc = E_OK;
  RepDiskAddr shown;
  bool show = false;
  if (strcmp(op, "snapcopy") == 0 || strcmp(op, "snaprace") == 0) {
    LLOpenFile* live = file(SNAPID_ROOT, &rc);
    // The older file's allocator is the live one's.
    const int newest = getPrevSnapshotId(sg_, SNAPID_ROOT, nullptr);
    if (live != nullptr && newest > 0) file(newest, &rc);
    if (live != nullptr && rc == E_OK) {
      if (op[4] == 'c') {
        rc = live->copyBlockToSnapshot(int(a[0]));
      } else {
        Race r;
        rc = llCopyInodeBlock(live, int(a[0]), winRace, &r);
        if (rc == E_OK) rc = r.rc;
        shown = r.winner;
        show = true;
      }
    }
    dprintf("%s %lld: err %d", op, a[0], rc);
  } else if (strcmp(op, "snapmove") == 0) {
    LLOpenFile* s = file(int(a[0]), &rc);
    const int older = s != nullptr ? getPrevSnapshotId(sg_, int(a[0]), nullptr) : -1;
    LLOpenFile* t = older > 0 ? file(older, &rc) : nullptr;
    if (s != nullptr && older <= 0) rc = E_SNAP_INODE_FILE;
    if (t != nullptr) rc = s->moveBlockToSnapshot(int(a[1]), t);
    dprintf("snapmove %lld %lld: err %d", a[0], a[1], rc);
  } else if (strcmp(op, "snapcheck") == 0 || strcmp(op, "snapaddr") == 0) {
    LLOpenFile* s = file(int(a[0]), &rc);
    if (s != nullptr)
      rc = op[4] == 'c' ? s->checkInodeAddrAtSGMgr(int(a[1]))
                        : s->checkInodeAddr(int(a[1]), &shown);
    show = op[4] == 'a';
    dprintf("%s %lld %lld: err %d", op, a[0], a[1], rc);
  } else if (strcmp(op, "wascopied") == 0) {
    LLOpenFile* s = file(int(a[0]), &rc);
    if (s != nullptr) rc = s->wasBlockCopied(a[1]);
    dprintf("wascopied %lld %lld: err %d", a[0], a[1], rc);
  } else if (strcmp(op, "snapstatus") == 0) {
    ThMutexHolder h(&sg_->descMutex);
    SGSnapData* s = itemOf(sg_, int(a[0]));
    if (s == nullptr || nMarked_ == MaxMarked) {
      rc = s == nullptr ? Errno(E_SNAP_INODE_FILE) : Errno(E_NOSPC);
    } else {
      marked_[nMarked_++] = {s->snapId, s->snapStatus};
      s->snapStatus = int32_t(a[1]);
    }
    dprintf("snapstatus %lld %lld: err %d", a[0], a[1], rc);
  } else {
    LLOpenFile* s = file(int(a[0]), &rc);
    LLOpenFile* t = s != nullptr ? file(int(a[1]), &rc) : nullptr;
    if (t != nullptr) rc = s->getBlockAddr(a[2], &shown, GbaMayWait);
    if (t != nullptr && rc == E_OK) rc = setPointer(t, a[2], shown);
    show = true;
    dprintf("snapshare %lld %lld %lld: err %d", a[0], a[1], a[2], rc);
  }
  if (show) llPrintAddr(shown);
  dprintf("\n");
  return true;
}
