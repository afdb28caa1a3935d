// lkkernel: the kernel side's build of the lock layer in a process of its
// own, on a region that the test maps at the same address in both: it
// attaches the region's wait records, finds the test's object through the
// table anchors of the segment's header, and takes a lock on it against the test's.
//   lkkernel FD BASE LEN HEADER OFFSET
// maps the region of memory file FD at BASE, registers the test type's lock
// object at OFFSET, looks up key (.., 1, 0) in the test class's table and:
// finds ro refused without waiting ("busy"), waits for ro ("locked ro"),
// lets it go; then, after a line on its input, waits for ro again, which
// ends with "307" once the test turns waiting off as the daemon's death does.
//   lkkernel vfs FD BASE LEN HEADER OFFSET
// maps and finds the object as the first form, then serves lines on its
// input: "lock M F" takes the kernel lock in mode M with flags F under a
// lookup's hold and answers "rc E"; "lockv M F" the same with the lx
// fallback ("rc E got G"); "unlock M" releases it ("unlocked"); "change O N
// F" converts it ("rc E held H": H 1 when the call left the mutex held),
// "downgrade O N" lowers it and "release M" releases it with its hold
// ("rc E"); "find W F" looks up key (.., W, 0) with flags F ("rc E", with
// "obj A" on success), asking the test in the daemon's place for an entry
// the table cannot give ("ask C W", answered "obj A" or "fail E"); a last
// hold given back to the daemon says "last hold".
//   lkkernel br FD BASE LEN HEADER FILE
// maps the region likewise, finds the segment's header at HEADER and the
// test's file (tests/lockmgr/BRLockFile.h) at FILE, and on its byte-range
// token and locks: tests three ranges ("tested 0 239 22"), finds an ro lock
// in conflict and one outside the token refused without waiting ("busy
// 41 41"), takes xw beside the test's locks ("locked xw gbl N"), waits for
// ro ("locked ro"), lets both go; then, after a line on its input, waits
// for ro again, which ends with "307" as above.

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/basic/SegmentBase.h"
#include "kernext/KernelSync.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/SharedHashTab.h"
#include "tests/lockmgr/BRLockFile.h"

namespace {

unsigned long arg(char** argv, int i) { return strtoul(argv[i], nullptr, 0); }

void say(const char* text) {
  puts(text);
  fflush(stdout);
}

bool attach(char** argv) {
  void* base = reinterpret_cast<void*>(arg(argv, 2));
  const size_t len = arg(argv, 3);
  void* p = mmap(base, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE,
                 static_cast<int>(arg(argv, 1)), 0);
  if (p != base) return false;
  KernelSynch::attachShared(static_cast<KernelSynchRegion*>(base), reinterpret_cast<uintptr_t>(base),
                            len);
  return true;
}

int byteRanges(char** argv) {
  if (!attach(argv + 1)) return 3;
  SharedSegmentBase = reinterpret_cast<Shared*>(arg(argv, 5));
  auto* f = reinterpret_cast<BRLockFile*>(arg(argv, 6));
  char text[64];

  if (f->objMutex.kAcquire() != E_OK) return 20;
  const Errno cached = f->token.crtTestRange(f, {0, 4095}, brRO, f->brl.localNode);
  const Errno beyond = f->token.crtTestRange(f, {200000, 200100}, brXW, f->brl.localNode);
  const Errno invalid = f->token.crtTestRange(f, {10, 9}, brRO, f->brl.localNode);
  f->objMutex.release();
  snprintf(text, sizeof text, "tested %d %d %d", cached, beyond, invalid);
  say(text);

  void *ro = nullptr, *xw = nullptr;
  const Errno conflict = f->brl.brLock({0, 4095}, brRO, &ro, BRL_NOWAIT_CONFLICT, 0, nullptr);
  const Errno uncached = f->brl.brLock({200000, 200100}, brRO, &ro, BRL_NOWAIT_TOKEN, 0, nullptr);
  snprintf(text, sizeof text, "busy %d %d", conflict, uncached);
  say(text);
  if (f->brl.brLock({8192, 12287}, brXW, &xw, 0, 0, nullptr) != E_OK) return 21;
  snprintf(text, sizeof text, "locked xw gbl %d", static_cast<BRLock*>(xw)->gbl);
  say(text);
  if (f->brl.brLock({0, 4095}, brRO, &ro, 0, 0, nullptr) != E_OK) return 22;
  say("locked ro");
  f->brl.brUnlock({0, 4095}, brRO, ro);
  f->brl.brUnlock({8192, 12287}, brXW, xw);

  char line[16];
  if (fgets(line, sizeof line, stdin) == nullptr) return 23;  // the test took xw again
  say("waiting");
  if (f->brl.brLock({0, 4095}, brRO, &ro, 0, 0, nullptr) != E_DAEMON_DEATH) return 24;
  say("307");  // without the mutex: nothing more is touched
  return 0;
}

const ObjKey testKey{{0x0A000001u, 0x5E000000u, 1, 0}};

SharedHashTab* findTable(char** argv) {
  if (!attach(argv)) return nullptr;
  SharedSegmentBase = reinterpret_cast<Shared*>(arg(argv, 4));
  if (initObjTab(ocTest, otTest, static_cast<int>(arg(argv, 5)), 0) != E_OK) return nullptr;
  return SharedHashTab::ofClass(ocTest);
}

// The daemon's side of a lookup it is asked for, played by the test: it
// names the object it made and held ("obj A"), or the error ("fail E").
Errno askTest(StripeGroup*, uint16_t objClass, const ObjKey& key, CacheObj** out) {
  char text[64];
  snprintf(text, sizeof text, "ask %u %u", objClass, key.w[2]);
  say(text);
  unsigned long addr = 0;
  int err = 0;
  if (fgets(text, sizeof text, stdin) == nullptr) return E_DAEMON_DEATH;
  if (sscanf(text, "fail %i", &err) == 1) return err;
  if (sscanf(text, "obj %li", &addr) != 1) return E_INVAL;
  *out = reinterpret_cast<CacheObj*>(addr);
  return E_OK;
}

int vfsLocks(char** argv) {
  SharedHashTab* t = findTable(argv + 1);
  if (t == nullptr) return 3;
  kShHashLookupHook = askTest;
  kShHashReleaseHook = [](CacheObj*) { say("last hold"); };
  char line[64], text[64];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    int mode = 0, to = 0, flags = 0;
    CacheObj* o = nullptr;
    if (sscanf(line, "lock %i %i", &mode, &flags) == 2) {
      if (t->lookupAndHold(&o, testKey, nullptr, 0) != E_OK) return 6;
      const Errno rc = o->lkObjP(otTest)->lock_vfs_m(o, static_cast<LockModeEnum>(mode), flags);
      if (rc == E_DAEMON_DEATH) return 7;  // without the mutex
      o->cacheObjReleM();
      snprintf(text, sizeof text, "rc %d", rc);
      say(text);
    } else if (sscanf(line, "lockv %i %i", &mode, &flags) == 2) {
      if (t->lookupAndHold(&o, testKey, nullptr, 0) != E_OK) return 6;
      LockModeEnum got = lmNL;
      const Errno rc =
          o->lkObjP(otTest)->lock_vfs_v(o, static_cast<LockModeEnum>(mode), flags, &got);
      if (rc == E_DAEMON_DEATH) return 7;
      o->cacheObjReleM();
      snprintf(text, sizeof text, "rc %d got %d", rc, rc == E_OK ? got : -1);
      say(text);
    } else if (sscanf(line, "unlock %i", &mode) == 1) {
      if (t->lookupAndHold(&o, testKey, nullptr, 0) != E_OK) return 6;
      o->lkObjP(otTest)->unlock_vfs_m(o, static_cast<LockModeEnum>(mode));
      o->cacheObjReleM();
      say("unlocked");
    } else if (sscanf(line, "change %i %i %i", &mode, &to, &flags) == 3) {
      // Under the lookup's hold; its mutex kept for the call with 0x1000.
      if (t->lookupAndHold(&o, testKey, nullptr, 0) != E_OK) return 6;
      if (!(flags & LKF_MUTEX_HELD)) o->objMutex.release();
      const Errno rc = o->lkObjP(otTest)->change_lock_vfs(o, static_cast<LockModeEnum>(mode),
                                                          static_cast<LockModeEnum>(to), flags);
      if (rc == E_DAEMON_DEATH) return 7;
      const bool held = o->objMutex.isHeld();
      if (!held && o->objMutex.kAcquire() != E_OK) return 7;
      o->cacheObjReleM();
      snprintf(text, sizeof text, "rc %d held %d", rc, held);
      say(text);
    } else if (sscanf(line, "downgrade %i %i", &mode, &to) == 2) {
      // The lock's own hold is the only one.
      if (t->lookupAndHold(&o, testKey, nullptr, 0) != E_OK) return 6;
      o->cacheObjReleM();
      const Errno rc = o->lkObjP(otTest)->downgrade_lock_vfs(o, static_cast<LockModeEnum>(mode),
                                                             static_cast<LockModeEnum>(to));
      snprintf(text, sizeof text, "rc %d", rc);
      say(text);
    } else if (sscanf(line, "find %i %i", &mode, &flags) == 2) {
      // Key (.., W, 0), held and given back at once.
      ObjKey key = testKey;
      key.w[2] = static_cast<uint32_t>(mode);
      const Errno rc = t->lookupAndHold(&o, key, nullptr, flags);
      if (rc == E_OK) {
        snprintf(text, sizeof text, "rc 0 obj %#lx", reinterpret_cast<unsigned long>(o));
        o->cacheObjReleM();
      } else {
        snprintf(text, sizeof text, "rc %d", rc);
      }
      say(text);
    } else if (sscanf(line, "release %i", &mode) == 1) {
      if (t->lookupAndHold(&o, testKey, nullptr, 0) != E_OK) return 6;
      o->cacheObjReleM();
      snprintf(text, sizeof text, "rc %d", o->lkObjP(otTest)->unlock_vfs(o, static_cast<LockModeEnum>(mode)));
      say(text);
    } else {
      return 64;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && strcmp(argv[1], "br") == 0) return byteRanges(argv);
  if (argc == 7 && strcmp(argv[1], "vfs") == 0) return vfsLocks(argv);
  if (argc != 6) return 64;
  SharedHashTab* t = findTable(argv);
  if (t == nullptr) return 3;
  const ObjKey key = testKey;

  CacheObj* o = nullptr;
  if (t->lookupAndHold(&o, key, nullptr, 0) != E_OK) return 6;
  LkObj* lk = o->lkObjP(otTest);
  if (lk->modify_lock_vorle(o, lmNL, lmRO, LKF_NOWAIT) != E_WOULDBLOCK) return 7;
  say("busy");
  if (lk->modify_lock_vorle(o, lmNL, lmRO, 0) != E_OK) return 8;
  say("locked ro");
  lk->modify_lock_vorle(o, lmRO, lmNL, LKF_NOWAIT);
  o->cacheObjReleM();

  char line[16];
  if (fgets(line, sizeof line, stdin) == nullptr) return 11;  // the test took xw again
  if (t->lookupAndHold(&o, key, nullptr, 0) != E_OK) return 9;
  lk = o->lkObjP(otTest);
  say("waiting");
  const Errno rc = lk->modify_lock_vorle(o, lmNL, lmRO, 0);
  if (rc != E_DAEMON_DEATH) return 10;
  say("307");  // without the mutex: nothing more is touched
  return 0;
}
