// A process's record locks on a file of a cluster file system: before the
// module's lock list of the file takes or tests a lock, this node must hold
// the file's Fcntl byte-range token over the lock's range in the lock's
// mode. The token comes from the daemon (mailbox 44); a conflicting lock on
// another node answers through the daemon's record-lock service, which
// posts the requesting sleeper here.
//
// Lock order: the revoke lock (RLlockRevoke), then fileMutex, then a
// file's object mutex. The revoke lock is never held across a daemon
// request or a wait.

#include <cstring>
#include <map>
#include <new>

#include "kernext/SegmentHold.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxIoctl.h"
#include "kernext/kxRecLock.h"
#include "kernext/kxShHash.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/ClientToken.h"
#include "lockmgr/ObjTypes.h"
#include "lockmgr/SharedHashMB.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/ipc/Mailbox.h"

namespace kext {

namespace {

constexpr uint64_t Inf = ~uint64_t{0};
constexpr int KindSetLk = 0x80;   // the token request of a non-blocking set
constexpr int KindQuery = 0x800;  // of a test: conflicts looked for, nothing recorded
constexpr int OneByOne = 0x2000;  // holders revoked one at a time

// What the module knows of a file it locked: the daemon's object (held
// once for the module), this node's id in its token domain, and whether a
// token request for it is in flight (one per file).
struct FcntlFile {
  CacheObj* obj = nullptr;
  int16_t nodeId = -1;
  bool acquiring = false;
};

cxiBlockingMutex_t fileMutex;
cxiWaitEvent_t acquireDone;
std::map<uint64_t, FcntlFile>* files = nullptr;

// A request to the daemon; its mailbox's result, the record filled.
template <typename Parms>
Errno ask(int type, Parms* parms) {
  SegMapStatus st;
  int cookie = 0;
  if (Errno rc = HoldDaemonSeg(&st, &cookie)) return rc;
  KernelMailbox* mb = nullptr;
  Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, type);
  if (rc == E_OK) {
    mb->msgType = type;
    memcpy(mb->parms(), parms, sizeof *parms);
    rc = mb->sendToDaemonWithReply();
    memcpy(parms, mb->parms(), sizeof *parms);
    mb->kFree();
  }
  ReleaseDaemonSeg(st, cookie);
  return rc;
}

// The file's entry, its object looked up (made and held) by the daemon the
// first time.
Errno fileOf(uint64_t sg, uint64_t fsWords, uint32_t inode, uint64_t gnode, FcntlFile** out) {
  cxiBlockingMutexAcquire(&fileMutex);
  if (files == nullptr) files = new (std::nothrow) std::map<uint64_t, FcntlFile>;
  if (files != nullptr)
    if (auto it = files->find(gnode); it != files->end() && it->second.obj != nullptr) {
      *out = &it->second;
      cxiBlockingMutexRelease(&fileMutex);
      return E_OK;
    }
  cxiBlockingMutexRelease(&fileMutex);
  if (files == nullptr) return E_NOMEM;
  if (sg == 0) return E_NOENT;
  const ObjKey key{{static_cast<uint32_t>(fsWords >> 32), static_cast<uint32_t>(fsWords), inode, 0}};
  CacheObj* obj = nullptr;
  if (Errno rc = kShHashLookup(reinterpret_cast<StripeGroup*>(sg), ocFile, key, &obj)) return rc;
  cxiBlockingMutexAcquire(&fileMutex);
  FcntlFile& f = (*files)[gnode];
  const bool extraHold = f.obj != nullptr;
  if (!extraHold) f.obj = obj;
  *out = &f;
  cxiBlockingMutexRelease(&fileMutex);
  // Another request looked it up meanwhile: this hold goes back.
  if (extraHold) kShHashRelease(obj);
  return E_OK;
}

// The token over [start, end] in want, with the revoke lock taken: 0 with
// it held (*gotMode want, or below it for a test the daemon answered with
// another node's lock, now in the sleeper); -1 to ask again; else an error,
// the revoke lock given up.
int fcntlAcquire(FcntlFile* f, KxSleeper* s, int want, int flags, int cmd, uint64_t start, uint64_t end,
                 int* gotMode) {
  RLlockRevoke();
  for (;;) {
    kxSleeperRenew(s);
    cxiBlockingMutexAcquire(&fileMutex);
    CacheObj* obj = f->obj;
    cxiBlockingMutexRelease(&fileMutex);
    if (obj == nullptr) {
      RLunLockRevoke();
      return E_STALE;
    }
    if (Errno rc = obj->objMutex.kAcquire()) {
      RLunLockRevoke();
      return rc;
    }
    const int16_t node = f->nodeId;
    const bool covered =
        node >= 0 && obj->brObjP(otFcntl)->crtTestRange(obj, ByteRange{start, end}, want, node) == E_OK;
    obj->objMutex.release();
    if (covered) {
      *gotMode = want;
      return 0;
    }
    cxiBlockingMutexAcquire(&fileMutex);
    if (f->acquiring) {
      // Another thread asks for this file: its answer may cover this range.
      cxiBlockingMutexRelease(&fileMutex);
      RLunLockRevoke();
      cxiBlockingMutexAcquire(&fileMutex);
      while (f->acquiring) cxiWaitEventWait(&acquireDone, &fileMutex, 0);
      cxiBlockingMutexRelease(&fileMutex);
      RLlockRevoke();
      continue;
    }
    f->acquiring = true;
    cxiBlockingMutexRelease(&fileMutex);

    // Read before it is queued: an answer's post clears it.
    const int32_t seq = kxSleeperSeq(s);
    kxSleeperMark(s, cmd == F_GETLK_ ? RLS_GETLOCK : RLS_SETLOCK);
    kxWaitForFlock(s, 0, 4);
    RLunLockRevoke();
    MBByteRangeParms p{};
    p.file = reinterpret_cast<uint64_t>(obj);
    p.mode = static_cast<uint8_t>(want);
    p.nodeId = -1;
    p.flags = flags;
    p.start = start;
    p.end = end;
    const uint64_t addr = reinterpret_cast<uint64_t>(s);
    memcpy(p.caller, &addr, 8);
    memcpy(p.caller + 8, &seq, 4);
    p.tokenResult = E_INVAL;
    Errno sent = ask(MBByteRangeType, &p);
    if (sent == E_OK && p.status != E_OK) sent = p.status;
    RLlockRevoke();
    cxiBlockingMutexAcquire(&fileMutex);
    f->acquiring = false;
    if (p.nodeId >= 0) f->nodeId = p.nodeId;
    cxiWaitEventBroadcast(&acquireDone);
    cxiBlockingMutexRelease(&fileMutex);

    const int r = sent != E_OK ? sent : p.tokenResult;
    const bool granted = r == 0 && p.gotMode == want;
    if (granted || r != E_BUSY) kxWaitForFlock(s, 0, 6);
    if (sent != E_OK) {
      RLunLockRevoke();
      return sent;
    }
    if (granted) {
      // A test records no range: no other node's lock is in the way, and
      // the local list answers.
      if (flags & KindQuery) {
        *gotMode = want;
        return 0;
      }
      continue;
    }
    if (r == E_NOLCK) {
      RLunLockRevoke();
      return E_NOLCK;
    }
    if (cmd == F_GETLK_ && r != E_BUSY) {
      *gotMode = want;
      return 0;
    }
    RLunLockRevoke();
    if (r != E_BUSY) return r == E_INVAL ? E_INVAL : E_INTR;
    // Another node's lock is in the way: its holder answers through the
    // daemon, which posts the sleeper.
    if (kxWaitForFlock(s, 0, 5) != 0) return cmd == F_GETLK_ ? E_AGAIN : E_INTR;
    const int32_t result = kxSleeperResult(s);
    if (cmd == F_GETLK_) {
      if (result != 0) return result;
      RLlockRevoke();
      *gotMode = 0;
      return 0;
    }
    return result == 0 ? -1 : result;
  }
}

}  // namespace

namespace {

// One request; a test's answer in lock. sg 0: the module knows the file
// already, else 2.
Errno fcntlRequest(uint64_t sg, uint64_t fsWords, uint32_t inode, cxiFlock_t& lock, int cmd) {
  if (cmd >= 12 && cmd <= 14) cmd -= 7;
  if (cmd < F_GETLK_ || cmd > F_SETLKW_) return E_INVAL;
  if (lock.l_type != F_RDLCK_ && lock.l_type != F_WRLCK_ && lock.l_type != F_UNLCK_) return E_INVAL;
  // Positions relative to the file offset or size need the open file, which
  // a request through the device does not have.
  if (lock.l_whence != 0) return E_INVAL;
  lock.l_sysid = 0;  // a process of this node
  uint64_t start = lock.l_start, end = Inf;
  const int64_t len = static_cast<int64_t>(lock.l_len);
  if (static_cast<int64_t>(start) < 0) return E_INVAL;
  if (len < 0) {
    if (static_cast<int64_t>(start) + len < 0) return E_INVAL;
    end = start - 1;
    start = static_cast<uint64_t>(static_cast<int64_t>(start) + len);
  } else if (len > 0) {
    if (static_cast<uint64_t>(len) - 1 > Inf - start) return E_INVAL;
    end = start + static_cast<uint64_t>(len) - 1;
  }
  if (end < start) return E_INVAL;
  // The lock list takes the normalised range.
  lock.l_start = start;
  lock.l_len = end == Inf ? 0 : end - start + 1;
  const uint64_t gnode = ((fsWords & 0xFFFFFFFFu) << 32) | inode;

  KxSleeper* s = kxNewLocalSleeper(lock);
  if (s == nullptr) return E_NOMEM;
  const bool waits = cmd == F_SETLKW_;
  const int kind = waits ? 0 : cmd == F_SETLK_ ? KindSetLk : KindQuery;
  const int want = lock.l_type == F_WRLCK_ ? 2 : lock.l_type == F_RDLCK_ ? 1 : 0;
  FcntlFile* f = nullptr;
  Errno rc = E_OK;
  if (want != 0 && multiNode) rc = fileOf(sg, fsWords, inode, gnode, &f);
  bool revokeHeld = false;
  bool answered = false;
  while (rc == E_OK) {
    if (f != nullptr) {
      int got = 0, r;
      while ((r = fcntlAcquire(f, s, want, kind | OneByOne, cmd, start, end, &got)) == -1) {
      }
      if (r != 0) {
        rc = r;
        break;
      }
      revokeHeld = true;
      if (got < want) {
        // Another node's lock, as its holder described it.
        lock = kxSleeperLock(s);
        answered = true;
        break;
      }
    }
    if (!revokeHeld) RLlockRevoke();
    revokeHeld = true;
    const bool sleeps = waits && lock.l_type != F_UNLCK_;
    // Queued before the list is asked, so that a release between the
    // answer and the wait still posts it.
    if (sleeps) kxWaitForFlock(s, 0, 1);
    uint64_t key = 0;
    rc = kxLockListCommand(gnode, cmd, &lock, &key);
    if (!sleeps || rc != E_AGAIN) {
      if (sleeps) kxWaitForFlock(s, 0, 3);
      answered = true;
      break;
    }
    kxSleeperSetWaitKey(s, key);
    RLunLockRevoke();
    revokeHeld = false;
    if (kxWaitForFlock(s, key, 2) != 0) {
      rc = E_INTR;
      break;
    }
    if (kxSleeperResult(s) == E_STALE) {
      rc = E_STALE;
      break;
    }
    kxSleeperRenew(s);
    rc = E_OK;
  }
  if (revokeHeld) RLunLockRevoke();
  kxFreeLocalSleeper(s);
  if (!answered && cmd == F_GETLK_ && rc == E_OK) rc = E_INVAL;
  return rc;
}

}  // namespace

Errno kxFcntlCall(uint64_t sg, uint64_t fsWords, uint32_t inode, cxiFlock_t* lockAddr, int cmd) {
  cxiFlock_t lock;
  if (Errno rc = cxiCopyIn(lockAddr, &lock, sizeof lock)) return rc;
  const Errno rc = fcntlRequest(sg, fsWords, inode, lock, cmd);
  if (rc == E_OK && (cmd == F_GETLK_ || cmd == F_GETLK_ + 7))
    if (Errno c = cxiCopyOut(&lock, lockAddr, sizeof lock)) return c;
  return rc;
}

Errno kxFcntlShortCall(uint64_t fsWords, uint64_t what, uint64_t start, uint64_t len, uint64_t owner) {
  const int cmd = static_cast<int>((what >> 32) & 0xFF);
  if (cmd != F_SETLK_ && cmd != F_SETLKW_) return E_INVAL;
  cxiFlock_t lock{};
  lock.l_type = static_cast<int16_t>(what >> 40);
  lock.l_start = start;
  lock.l_len = len;
  lock.l_pid = static_cast<uint32_t>(owner);
  lock.l_owner = static_cast<uint32_t>(owner >> 32);
  return fcntlRequest(0, fsWords, static_cast<uint32_t>(what), lock, cmd);
}

void kxFcntlDaemonGone() {
  // The daemon's objects went with it; no hold is left to give back.
  cxiBlockingMutexAcquire(&fileMutex);
  if (files != nullptr)
    for (auto& [gnode, f] : *files) {
      f.obj = nullptr;
      f.nodeId = -1;
    }
  cxiBlockingMutexRelease(&fileMutex);
}

void kxFcntlLink() {
  cxiBlockingMutexInit(&fileMutex, 21);
  cxiWaitEventInit(&acquireDone);
}

void kxFcntlSetCase() {
  kxSetCase(
      113, "orvoFcntl",
      [](const DevArgBlock& b) {
        return int{kxFcntlCall(b.w[0], b.w[1], static_cast<uint32_t>(b.w[2]),
                               reinterpret_cast<cxiFlock_t*>(static_cast<uintptr_t>(b.w[3])),
                               static_cast<int>(static_cast<int64_t>(b.w[4])))};
      },
      KX_ANYBODY, KX_REFUSE_EPERM, kxNum(2) | kxNum(4));
  kxSetCase(
      112, "orvoFcntlShort",
      [](const DevArgBlock& b) { return int{kxFcntlShortCall(b.w[0], b.w[1], b.w[2], b.w[3], b.w[4])}; },
      KX_ANYBODY);
}

}  // namespace kext
