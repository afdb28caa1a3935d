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
// know is 22, and the daemon serves on.

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "cfgmgr/cmds/CmdRun.h"
#include "vlexd/Fs1Node.h"
#include "kernext/kxShHash.h"
#include "lockmgr/SharedHashMB.h"
#include "openfile/FileHashTab.h"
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

class ShHashRequests : public Fs1Node {};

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
