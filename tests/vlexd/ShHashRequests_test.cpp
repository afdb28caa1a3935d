// The kernel side's requests on the shared hash tables against a real
// daemon: a process of the node sends them with the module's own senders
// (kernext/kxShHash.h) as a kernel thread does. A lookup makes and holds a
// file's object, a fetch locks it for the kernel (a share mode too), the
// oplock token is acquired and an oplock acquire of another type is 38, an
// inode record that is short, long or for another file is 22, a
// release drops the kernel's hold; a request without a reply is 11 at once
// and its own hold goes once the daemon is done; while the daemon does not
// serve, every type answers 116 and an asynchronous request's hold is still
// dropped. A class, file system, object or token type the daemon does not
// know is 22, and the daemon serves on. With fs1 mounted, an inode fetch
// that names the directory its file was found in counts the lookup there
// while the directory is open, and a run of them starts its prefetch.

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "cfgmgr/cmds/CmdRun.h"
#include "vlexd/Fs1Node.h"
#include "kernext/kxFileLock.h"
#include "kernext/kxShHash.h"
#include "lockmgr/SharedHashMB.h"
#include "openfile/FileHashTab.h"
#include "bufcache/InodePrefetch.h"
#include "openfile/OpenFile.h"
#include "tasking/ipc/Mailbox.h"
#include "tests/support/Eventually.h"
#include "vlexd/ModuleMailbox.h"
#include "vlexd/VlexdNode.h"

namespace {


// The file the requests work on: the root directory, whose inode the
// inode-lock fetch reads.
constexpr uint32_t FileInode = 3;

// fs1 as the dump shows it, for the sender.
StripeGroup* fsAddr = nullptr;
uint32_t fsWords[2] = {0, 0};

// The module's senders. A lookup's object, when asked for.
Errno lookup(StripeGroup* sg, uint16_t oclass, ObjKey key, CacheObj** out) {
  CacheObj* o = nullptr;
  const Errno rc = kext::kShHashLookup(sg, oclass, key, &o);
  if (out != nullptr) *out = o;
  return rc;
}

// An inode-lock fetch names its file as the kernel side does.
Errno fetchLike(int32_t type, CacheObj* o, uint16_t tok, int16_t mode, int flags = 0) {
  const bool noReply = type == MB_SHHASH_FETCH_ASYNC || type == MB_SHHASH_ACQ_TOKEN_ASYNC;
  if (type == MB_SHHASH_ACQ_TOKEN || type == MB_SHHASH_ACQ_TOKEN_ASYNC)
    return kext::kShHashAcquireToken(o, tok, mode, flags, noReply);
  OpenFileReq req{};
  req.inodeNum = FileInode;
  req.gen = 0xFFFFFFFFu;
  req.prefetchDirInode = -1;
  return kext::kShHashFetch(nullptr, o, tok, mode, flags, tok == otInode ? &req : nullptr,
                            tok == otInode ? int(sizeof req) : 0, noReply);
}

Errno release(CacheObj* o) { return kext::kShHashRelease(o); }

// The file cache's own hold of a cached file.
constexpr int32_t CacheHold = 1;
int32_t holds(const CacheObj* o) { return __atomic_load_n(&o->holdCount, __ATOMIC_ACQUIRE); }

// Result codes of the sender, each a distinct failure.
int sendRequests() {
  if (!actAsModule()) return 1;
  const ObjKey key{{fsWords[0], fsWords[1], FileInode, 0}};
  CacheObj* o = nullptr;
  if (lookup(fsAddr, ocFile, key, &o) != E_OK || o == nullptr) return 2;
  if (holds(o) != 1) return 3;
  auto* f = static_cast<OpenFile*>(o);

  // Not a class with a table, not a file system, not the key's.
  ObjKey other = key;
  other.w[0] ^= 1;
  if (lookup(fsAddr, ocAlloc, key, nullptr) != E_INVAL) return 4;
  if (lookup(fsAddr, objClassMax + 3, key, nullptr) != E_INVAL) return 5;
  if (lookup(reinterpret_cast<StripeGroup*>(o), ocFile, key, nullptr) != E_INVAL) return 6;
  if (lookup(fsAddr, ocFile, other, nullptr) != E_INVAL) return 7;

  // A fetch in ro locks the inode lock for the kernel; an inode fetch in
  // nl, or one whose record is short, is refused.
  if (fetchLike(MB_SHHASH_FETCH, o, otInode, lmRO) != E_OK) return 8;
  // The inode-lock fetch caches the file: the cache holds it from then on.
  if (f->cached != 1) return 27;
  if (f->inodeLk.lock_state == 0 || holds(o) != 2 + CacheHold) return 9;
  if (fetchLike(MB_SHHASH_FETCH, o, otInode, lmNL) != E_INVAL || holds(o) != 2 + CacheHold) return 10;
  // An inode record the kernel side got wrong: short, long, for another
  // inode or snapshot. Each is 22 with nothing more locked or held.
  {
    const uint64_t before = f->inodeLk.lock_state;
    OpenFileReq good{};
    good.inodeNum = FileInode;
    good.gen = 0xFFFFFFFFu;
    good.prefetchDirInode = -1;
    OpenFileReq otherInode = good, otherSnap = good;
    otherInode.inodeNum = FileInode + 1;
    otherSnap.snapId = 1;
    char longer[sizeof(OpenFileReq) + 8] = {};
    memcpy(longer, &good, sizeof good);
    const struct {
      const void* data;
      int len;
    } wrong[] = {
        {&good, int(sizeof good) - 16},         {&good, 4},
        {longer, int(sizeof longer)},           {&otherInode, int(sizeof otherInode)},
        {&otherSnap, int(sizeof otherSnap)},
    };
    for (const auto& w : wrong)
      if (kext::kShHashFetch(nullptr, o, otInode, lmRO, 0, w.data, w.len, 0) != E_INVAL ||
          holds(o) != 2 + CacheHold || f->inodeLk.lock_state != before)
        return 37;
  }
  // Not an object of a table, not a type of its class, not a mode.
  if (fetchLike(MB_SHHASH_FETCH, reinterpret_cast<CacheObj*>(0x1000), otInode, lmRO) != E_INVAL)
    return 11;
  if (fetchLike(MB_SHHASH_FETCH, reinterpret_cast<CacheObj*>(&f->inodeLk), otInode, lmRO) !=
      E_INVAL)
    return 12;
  if (fetchLike(MB_SHHASH_FETCH, o, otTest, lmRO) != E_INVAL) return 13;
  if (fetchLike(MB_SHHASH_FETCH, o, otInode, 99) != E_INVAL) return 14;
  if (fetchLike(MB_SHHASH_ACQ_TOKEN, o, otSMBOpen, lmRO) != E_NOSYS) return 15;
  // The oplock token; a share mode held for the kernel.
  if (fetchLike(MB_SHHASH_ACQ_TOKEN, o, otSMBOpLk, lmRO) != E_OK) return 21;
  if (fetchLike(MB_SHHASH_FETCH, o, otSMBOpen, 0x60) != E_OK) return 22;
  if (f->smbOpenLk.shareBits != 0x60 || f->smbOpenLk.counts[0] != 1) return 23;

  // The release's hold goes: the lock's stays.
  if (release(o) != E_OK) return 16;
  if (!eventually([&] { return holds(o) == 1 + CacheHold; })) return 17;

  // A fetch without a reply goes with a hold of its own: 11 at once, and
  // once the daemon is done the object has exactly its holds again, no lock
  // handed over. Fetch data past the record is refused before it is sent.
  const uint64_t locked = f->inodeLk.lock_state;
  char big[HashFetchDataBytes + 1] = {};
  if (kext::kShHashFetch(nullptr, o, otInode, lmRO, 0, big, sizeof big, 0) != E_INVAL) return 28;
  if (fetchLike(MB_SHHASH_FETCH_ASYNC, o, otInode, lmRO) != E_AGAIN) return 29;
  if (!eventually([&] { return holds(o) == 1 + CacheHold; })) return 30;
  if (f->inodeLk.lock_state != locked) return 31;

  // An asynchronous fetch that fails still drops its hold.
  if (lookup(fsAddr, ocFile, key, &o) != E_OK || holds(o) != 2 + CacheHold) return 24;
  if (fetchLike(MB_SHHASH_FETCH_ASYNC, o, otBR, lmRO) != E_AGAIN) return 25;
  if (!eventually([&] { return holds(o) == 2 + CacheHold; })) return 26;
  if (fetchLike(MB_SHHASH_ACQ_TOKEN_ASYNC, o, otSMBOpLk, 99) != E_AGAIN) return 35;
  if (!eventually([&] { return holds(o) == 2 + CacheHold; })) return 36;
  if (release(o) != E_OK) return 33;
  if (!eventually([&] { return holds(o) == 1 + CacheHold; })) return 34;

  // Not serving: 116, and the asynchronous holds still go.
  if (lookup(fsAddr, ocFile, key, &o) != E_OK || holds(o) != 2 + CacheHold) return 18;
  auto* accepting = reinterpret_cast<std::atomic<uint32_t>*>(&SharedSegmentBase->acceptingRequests);
  accepting->store(0);
  const bool stale = lookup(fsAddr, ocFile, key, nullptr) == E_STALE &&
                     fetchLike(MB_SHHASH_FETCH, o, otInode, lmRO) == E_STALE &&
                     fetchLike(MB_SHHASH_ACQ_TOKEN, o, otSMBOpLk, lmRO) == E_STALE &&
                     fetchLike(MB_SHHASH_FETCH_ASYNC, o, otInode, lmRO) == E_AGAIN &&
                     eventually([&] { return holds(o) == 2 + CacheHold; }) &&
                     fetchLike(MB_SHHASH_ACQ_TOKEN_ASYNC, o, otSMBOpLk, lmRO) == E_AGAIN &&
                     eventually([&] { return holds(o) == 2 + CacheHold; }) &&
                     fetchLike(MB_SHHASH_ACQ_TOKEN_ASYNC, o, otInode, lmRO) == E_AGAIN &&
                     eventually([&] { return holds(o) == 2 + CacheHold; });
  accepting->store(1);
  if (!stale) return 20;
  return 0;
}

// A lookup the fetch reports in a directory a process has open: its
// inode record names the directory and the block the name was found in.
// Counted per block in the directory, the fifth lookup in one block in
// a row starts the directory's inode prefetch. The file fetched is the
// root, and the directory it was found in the root too.
Errno fetchFoundIn(CacheObj* o, int32_t dir, int32_t block) {
  OpenFileReq req{};
  req.inodeNum = FileInode;
  req.gen = 0xFFFFFFFFu;
  req.prefetchDirInode = dir;
  req.prefetchBlock = block;
  return kext::kShHashFetch(nullptr, o, otInode, lmRO, 0, &req, int(sizeof req), 0);
}

// The lookups the directory counted in block, 0 when it has no record.
int32_t lookupsIn(const OpenFile* dir, int32_t block) {
  for (const InodeFetchStats::Lookups& r : dir->metadata.fetchStats.records)
    if (r.block == block) return r.count;
  return 0;
}

// The root's object, looked up as the module; null when the process
// cannot act as the module or the lookup fails.
CacheObj* rootAsModule() {
  if (!actAsModule()) return nullptr;
  const ObjKey key{{fsWords[0], fsWords[1], FileInode, 0}};
  CacheObj* o = nullptr;
  return lookup(fsAddr, ocFile, key, &o) == E_OK ? o : nullptr;
}

int reportPrefetch() {
  CacheObj* o = rootAsModule();
  if (o == nullptr) return 2;
  auto* dir = static_cast<OpenFile*>(o);
  // Lookups of a directory nobody has open are not counted.
  if (fetchFoundIn(o, FileInode, 5) != E_OK || lookupsIn(dir, 5) != 0) return 3;
  // The directory open, as the module's open request opens it.
  KernelMailbox* mb = nullptr;
  if (KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MBOpenFileType) != E_OK) return 4;
  mb->msgType = MBOpenFileType;
  auto* p = reinterpret_cast<MBOpenFileParms*>(mb->parms());
  memset(static_cast<void*>(p), 0, sizeof *p);
  p->sgP = fsAddr;
  p->fid = FileUID{0, FileInode, kext::AnyGeneration};
  p->openFlags = 1;
  p->credP = &p->credArea;
  const bool opened = mb->sendToDaemonWithReply() == E_OK && p->result == E_OK && p->instanceP != nullptr;
  mb->kFree();
  if (!opened || dir->openInstCount < 1) return 5;

  const struct {
    int32_t dir;
    int32_t block;
    bool counted;
  } rows[] = {
      {-1, 7, false},                         // no directory named
      {FileInode, 7, true},                   // found in block 7 of the root
      {int32_t(FileInode) + 4000, 9, false},  // a directory not cached
      {FileInode, 9, true},                   // another block, a record of its own
  };
  for (const auto& r : rows) {
    const int32_t before = lookupsIn(dir, r.block);
    if (fetchFoundIn(o, r.dir, r.block) != E_OK) return 6;
    if ((lookupsIn(dir, r.block) > before) != r.counted) {
      fprintf(stderr, "dir %d block %d: %d lookups, %d before\n", r.dir, r.block, lookupsIn(dir, r.block), before);
      return 7;
    }
  }
  return 0;
}

// Five in a row in one block, each soon after the one before, start the
// prefetch. 0 once a run of five was sent.
int lookupRun() {
  CacheObj* o = rootAsModule();
  if (o == nullptr) return 2;
  for (int i = 0; i < PrefetchStartLookups; i++)
    if (fetchFoundIn(o, FileInode, 0) != E_OK) return 3;
  return release(o) == E_OK ? 0 : 4;
}

// The prefetches the daemon started, from its dump.
int prefetchesStarted(const std::string& dump) {
  std::smatch m;
  if (!std::regex_search(dump, m, std::regex("  nStarted (\\d+) "))) return -1;
  return std::stoi(m[1]);
}

class ShHashRequests : public Fs1Node {};

// fs1 mounted by the node's start-up: a lookup's report needs the file
// system mounted here.
class ShHashMounted : public Fs1Node {
 protected:
  ShHashMounted() { node.kernel.env["ORVO_KX_TEST_MOUNTS"] = "fs1"; }
  void SetUp() override {
    Fs1Node::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(node.waitForLog("Remounted /dev/fs1\n", ReadyMs)) << node.log();
  }
};

TEST_F(ShHashMounted, AFetchReportsItsLookupToTheOpenDirectoryWhichStartsItsPrefetch) {
  ASSERT_TRUE(openFs1(&fsAddr, fsWords)) << adm("dump stripe").out;
  ASSERT_EQ(exitCodeWithin(node.startHelper(reportPrefetch), 10 * 60 * 1000), 0) << node.log();
  ASSERT_EQ(prefetchesStarted(adm("dump inodepref").out), 0) << adm("dump inodepref").out;
  // A loaded machine may space a run out past the window: runs go on until
  // one starts the prefetch.
  EXPECT_TRUE(eventually([&] {
    return exitCodeWithin(node.startHelper(lookupRun), 10 * 60 * 1000) == 0 &&
           prefetchesStarted(adm("dump inodepref").out) >= 1;
  }, std::chrono::minutes(10))) << adm("dump inodepref").out << node.log();
}

TEST_F(ShHashRequests, TheSixTypesAreServedAndWhatTheDaemonDoesNotKnowIs22) {
  // A kept test lock holds a use of fs1, so that the file system stays
  // open with its files while the requests are served.
  ASSERT_EQ(adm("test token fs1 1 ro hold").out, "token fs1 1 ro hold: err 0\n");
  ASSERT_TRUE(openFs1(&fsAddr, fsWords)) << adm("dump stripe").out;

  pid_t sender = node.startHelper(sendRequests);
  // The helper's requests run under whatever load the machine has.
  EXPECT_EQ(exitCodeWithin(sender, 10 * 60 * 1000), 0) << node.log();
  EXPECT_NE(node.log().find("kernel request names"), std::string::npos);
  // The daemon served on and stops in order.
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

}  // namespace
