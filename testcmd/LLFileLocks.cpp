// "llfile sgname INO op..." with INO a system file (0 the inode file, 1
// and 2 the allocation map files when open): the file system manager's
// record locks on that file, set and released on every mounting node.
// Each operation prints one line "op args: err N".
//
//   lockrange F T [migrate]  records [F, T) locked (migrate: their blocks
//                            being moved); 22 while another range is held
//   unlockrange F T          the held range released; 22 unless this node
//                            holds exactly that range
//   lockset N R1 .. RN       a set of N records locked (N at most 64); 22
//                            while another set is held
//   unlockset [oob]          the held set released (oob: its records were
//                            changed out of band); 22 unless this node holds it
//   clearset                 the takeover's release of a set, asked by this
//                            node: 231 unless it is the manager
//   wrec R                   a record writer of record R, in and out again:
//                            waits while a lock covers R
//   wmig B                   a reader of block B: waits while B is migrating
//   rechold                  a log recovery on this node that locks its
//                            inode records keeps the set until recrelease
//   recrelease               that hold ended, a recovery held by it goes on
//   invalidate FL F E        the manager's re-read of the file told to every
//                            node (message 2; flags 1: with the addresses of
//                            blocks [F, E), 2: the others keep their range)
//   migrange                 the migrating block range: "1 first end" or "0"
//   query                    the manager's lock state copied, as an open
//                            copies it once a lock may be held
//   rawlock OP S M H W...    message 3 as given (op, setSize, migrate, holder
//                            address or 0 for this node, the words) sent to
//                            the other mounting nodes; each one's answer
//   dump                     the file's dump
//   snap S                   (inode 0) the operations after it on snapshot
//                            S's inode file
//   repair, nometa, recovering, tick, iflags, metastate
//                            the file's repair (LLFileRepair.cpp); the inode
//                            file's records checked as inodes, the map
//                            files' unchecked

#include <cstdio>
#include <cstring>
#include <vector>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/DumpOutput.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "fs/inodcksm.h"
#include "inode/FileSystem.h"
#include "inode/LLMsgs.h"
#include "inode/LLOpenFile.h"
#include "stripe/StripeGroup.h"
#include "testcmd/LLFileTest.h"

namespace {

constexpr int MaxSet = 64;

NodeAddr me(StripeGroup* sg) {
  ClusterConfiguration* cc = sg->clusterCfg();
  return cc != nullptr ? NodeAddr(cc->myAddr) : sg->myAddr;
}

// Message 3 of the fields given (holder 0: this node) sent to the other
// mounting nodes: "rawlock: n N errs E..." with each node's answer.
void rawLock(StripeGroup* sg, LLOpenFile* f, unsigned op, int setSize, unsigned migrate,
                    unsigned holder, unsigned* words, int k) {
  ClusterConfiguration* cc = sg->clusterCfg();
  std::vector<NodeAddr> dests(StripeGroup::SGMaxMountDests);
  int n = 0;
  if (cc == nullptr || sg->getMountDests(dests.data(), &n) != E_OK) {
    dprintf("rawlock: n 0 errs 231\n");
    return;
  }
  LLMsgLockRangeOrSet msg{};
  msg.sgId[0] = sg->id.words[0];
  msg.sgId[1] = sg->id.words[1];
  msg.iNum = f->inodeNum;
  msg.snapId = uint32_t(f->snapId);
  msg.LockNode = holder != 0 ? holder : uint32_t(me(sg));
  msg.op = op;
  msg.setSize = setSize;
  msg.migrate = migrate;
  std::vector<ZvcReply> replies(size_t(n) + 1);
  const uint32_t sv = zvcServiceVersion(LL_SERVICE, LL_VERSION);
  if (k > 0)
    zvcSendVa(cc, sv, llMsgLockRangeOrSet, n, dests.data(), replies.data(), nullptr, int(sizeof msg),
              &msg, 4 * k, words, -1);
  else
    zvcSendVa(cc, sv, llMsgLockRangeOrSet, n, dests.data(), replies.data(), nullptr, int(sizeof msg),
              &msg, -1);
  dprintf("rawlock: n %d errs", n);
  for (int i = 0; i < n; i++)
    dprintf(" %d", replies[size_t(i)].status == zvc_success ? 0 : replies[size_t(i)].error);
  dprintf("\n");
  zvcFreeReplyData(n, replies.data());
}

// One operation at p (advanced past it); false when the words make none.
bool runOne(StripeGroup* sg, LLOpenFile* f, LLRepairConsole* repairs, const char** p) {
  char op[16];
  int n = 0;
  if (sscanf(*p, " %15s%n", op, &n) != 1) return false;
  *p += n;
  {
    int32_t inodeSize = sg->sgDesc.inodeSize;
    LLOpenFile::LLRepairHelpers helpers;
    helpers.nRecords = f->recordSize > 0 ? uint32_t(f->fileSize() / f->recordSize) : 0;
    if (f->inodeNum == INODENUM_INODE_FILE) {
      helpers.validate = Inode::validateInodeCB;
      helpers.arg = &inodeSize;
    }
    const char* before = *p;
    if (repairs->run(f, op, p, helpers)) return true;
    *p = before;
  }
  auto number = [&](unsigned* out) {
    int m = 0;
    if (sscanf(*p, " %u%n", out, &m) != 1) return false;
    *p += m;
    return true;
  };
  auto word = [&](const char* w) {
    char got[16];
    int m = 0;
    if (sscanf(*p, " %15s%n", got, &m) != 1 || strcmp(got, w) != 0) return false;
    *p += m;
    return true;
  };
  Errno rc = E_OK;
  if (strcmp(op, "lockrange") == 0 || strcmp(op, "unlockrange") == 0) {
    unsigned r[2];
    if (!number(&r[0]) || !number(&r[1])) return false;
    const bool lock = op[0] == 'l';
    const unsigned migrate = lock && word("migrate") ? 1 : 0;
    if (lock) {
      // Another range, or any range under a migration, is not locked again.
      bool free;
      {
        ThMutexHolder h(&f->rangeLockMutex);
        free = f->lockRangeNode == NODE_NONE ||
               (!migrate && f->migratingBlockEnd == 0 && LLRecNum_t(f->lockFrom) == r[0] &&
                LLRecNum_t(f->lockTo) == r[1]);
      }
      rc = r[0] < r[1] && free ? f->LockSet(-1, r, migrate) : Errno(E_INVAL);
    } else {
      bool held;
      {
        ThMutexHolder h(&f->rangeLockMutex);
        held = f->lockRangeNode == me(sg) && LLRecNum_t(f->lockFrom) == r[0] &&
               LLRecNum_t(f->lockTo) == r[1];
      }
      rc = held && sg->sgMgrData.isMgr() ? f->UnlockSet(-1, r, 0) : Errno(E_INVAL);
    }
    dprintf("%s %u %u%s: err %d\n", op, r[0], r[1], migrate ? " migrate" : "", rc);
  } else if (strcmp(op, "lockset") == 0) {
    unsigned k = 0;
    if (!number(&k) || k > MaxSet) return false;
    std::vector<unsigned> set(k + 1);
    for (unsigned i = 0; i < k; i++)
      if (!number(&set[i])) return false;
    // A held set is only repeated.
    bool free;
    {
      ThMutexHolder h(&f->rangeLockMutex);
      free = f->lockSetNode == NODE_NONE ||
             (f->lockSetSize == int(k) &&
              (k == 0 || (f->lockSetP != nullptr &&
                          memcmp(f->lockSetP, set.data(), k * sizeof(LLRecNum_t)) == 0)));
    }
    rc = free ? f->LockSet(int(k), set.data(), 0) : Errno(E_INVAL);
    dprintf("lockset %u: err %d\n", k, rc);
  } else if (strcmp(op, "unlockset") == 0) {
    const unsigned oob = word("oob") ? 1 : 0;
    std::vector<unsigned> set;
    bool held;
    {
      ThMutexHolder h(&f->rangeLockMutex);
      held = f->lockSetNode == me(sg);
      if (held && f->lockSetP != nullptr) set.assign(f->lockSetP, f->lockSetP + f->lockSetSize);
    }
    set.push_back(0);
    rc = held && sg->sgMgrData.isMgr() ? f->UnlockSet(int(set.size()) - 1, set.data(), oob)
                                       : Errno(E_INVAL);
    dprintf("unlockset%s: err %d\n", oob ? " oob" : "", rc);
  } else if (strcmp(op, "clearset") == 0) {
    NodeIncarnation self;
    self.init(sg->clusterCfg(), me(sg));
    dprintf("clearset: err %d\n", f->ClearSetLock(self));
  } else if (strcmp(op, "wrec") == 0) {
    unsigned r = 0;
    if (!number(&r)) return false;
    f->writeLockAcquire(r, r);
    f->writeLockRelease();
    dprintf("wrec %u: err 0\n", r);
  } else if (strcmp(op, "rawlock") == 0) {
    // The manager's message 3 as given, to every other mounting node.
    unsigned opv = 0, migrate = 0, holder = 0;
    int setSize = 0, m = 0;
    if (!number(&opv) || sscanf(*p, " %d%n", &setSize, &m) != 1) return false;
    *p += m;
    if (!number(&migrate) || !number(&holder)) return false;
    const int k = setSize < 0 ? 2 : setSize;
    if (k > MaxSet) return false;
    std::vector<unsigned> words(size_t(k) + 1);
    for (int i = 0; i < k; i++)
      if (!number(&words[size_t(i)])) return false;
    rawLock(sg, f, opv, setSize, migrate, holder, words.data(), k);
  } else if (strcmp(op, "rechold") == 0) {
    LLOpenFile::holdRecoverySets();
    dprintf("rechold: err 0\n");
  } else if (strcmp(op, "recrelease") == 0) {
    f->releaseRecoverySets();
    dprintf("recrelease: err 0\n");
  } else if (strcmp(op, "query") == 0) {
    // As an open asks after a lock came for a file not open here.
    sg->raiseLlLockMask();
    dprintf("query: err %d\n", f->queryLlLock());
  } else if (strcmp(op, "invalidate") == 0) {
    unsigned flags = 0, first = 0, end = 0;
    if (!number(&flags) || !number(&first) || !number(&end)) return false;
    const bool fits = !(flags & LLUpdListsAddrs) ||
                      (end > first && int64_t(end - first) < f->dataBlocksPerIndirectBlock &&
                       int64_t(end) <= f->fileSize() / f->dataBytesPerFileBlock);
    rc = fits && sg->sgMgrData.isMgr() ? f->updateOrInvalidateMetadata(flags, first, end)
                                       : Errno(E_INVAL);
    dprintf("invalidate %u %u %u: err %d\n", flags, first, end, rc);
  } else if (strcmp(op, "migrange") == 0) {
    int64_t first = 0, end = 0;
    const int any = f->getLLMigrateRange(&first, &end);
    dprintf("migrange: %d %lld %lld\n", any, static_cast<long long>(first), static_cast<long long>(end));
  } else if (strcmp(op, "wmig") == 0) {
    long long b = 0;
    int m = 0;
    if (sscanf(*p, " %lld%n", &b, &m) != 1) return false;
    *p += m;
    f->waitForMigrate(b);
    dprintf("wmig %lld: err 0\n", b);
  } else if (strcmp(op, "dump") == 0) {
    f->dump(f->inodeNum);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool llLockTestNamed(const char* rest) {
  char name[SG_NAME_MAX];
  int ino = -1;
  return sscanf(rest, " %255s %d", name, &ino) == 2 && ino >= INODENUM_INODE_FILE &&
         ino <= INODENUM_IALLOC_FILE;
}

bool runLLLockTest(const char* rest) {
  char name[SG_NAME_MAX] = "";
  int ino = -1, used = 0;
  if (sscanf(rest, " %255s %d%n", name, &ino, &used) != 2) return false;
  StripeGroup* sg = nullptr;
  const Errno rc = useTestFs(name, &sg);
  if (sg == nullptr) return true;
  LLOpenFile* f = rc == E_OK ? LLOpenFile::InodeToOpenFile(sg, ino, SNAPID_ROOT, 0) : nullptr;
  bool ok = true;
  if (f == nullptr) {
    dprintf("llfile %s %d: err %d\n", name, ino, rc != E_OK ? rc : Errno(E_NOENT));
  } else {
    const char* p = rest + used;
    LLRepairConsole repairs(sg);
    for (;;) {
      while (*p == ' ') p++;
      if (*p == '\0' || !ok) break;
      int id = 0, m = 0;
      if (ino == INODENUM_INODE_FILE && sscanf(p, "snap %d%n", &id, &m) == 1) {
        // The operations after it act on that snapshot's inode file.
        p += m;
        Errno err = E_OK;
        LLOpenFile* s = id > 0 ? getSnapshotFileP(sg, id, 1, &err) : nullptr;
        if (s != nullptr) f = s;
        dprintf("snap %d: err %d\n", id, s != nullptr ? E_OK : err != E_OK ? err : Errno(E_INVAL));
        continue;
      }
      ok = runOne(sg, f, &repairs, &p);
    }
  }
  sg->EndUse();
  return ok;
}
