// "test token sgname key mode (hold|release|once|upgrade|drop)": the test
// object of key in the file system, locked in a mode by this node. hold
// takes the lock and keeps it; release lets a kept lock go; once takes the
// lock and lets it go at once; upgrade changes a kept ro lock to the mode;
// drop forgets the object. Every object touched stays
// held here (and its file system in use) until it is dropped, so its token
// stays cached after its locks go and other nodes must revoke it.
//
// Lock order: the kept-objects mutex, then an object's mutex (never the
// other way: a lock is taken with the kept-objects mutex released).

#include "testcmd/TokenTest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "stripe/StripeGroup.h"
#include "tm/TestObjects.h"

namespace {

constexpr int ConsoleErr = 2;

struct Kept {
  StripeGroup* sg;  // one use held while kept
  TestObj* obj;     // one hold of the object while kept
  uint32_t key;
  std::vector<LockModeEnum> locks;  // kept locks, one entry per lock
};

std::mutex keptMutex;
std::vector<Kept> kept;

Kept* findKept(StripeGroup* sg, uint32_t key) {
  for (Kept& k : kept)
    if (k.sg == sg && k.key == key) return &k;
  return nullptr;
}

bool parseMode(const char* text, LockModeEnum* out) {
  for (int m = lmNL; m < TokenModeCount; m++)
    if (strcmp(text, lmName(m)) == 0) {
      *out = static_cast<LockModeEnum>(m);
      return true;
    }
  return false;
}

// A use of the file system, opened here so that it has its token domain.
Errno useOpen(const char* name, StripeGroup** out) {
  if (Errno rc = StripeGroupCfg::useAndVerifyStripeGroup(out, name, ConsoleErr, 0)) return rc;
  const Errno rc = (*out)->openSG(ConsoleErr, OpenSGReadDesc);
  if (rc != E_OK) {
    (*out)->EndUse();
    *out = nullptr;
  }
  return rc;
}

// The object, held and kept (a new one with a use of sg and a hold of its
// own); its mutex held.
Errno keepObject(StripeGroup* sg, uint32_t key, TestObj** out) {
  std::lock_guard<std::mutex> g(keptMutex);
  if (Kept* k = findKept(sg, key)) {
    k->obj->objMutex.acquire();
    k->obj->cacheObjHoldM();
    *out = k->obj;
    return E_OK;
  }
  TestObj* obj = nullptr;
  if (Errno rc = testObjHold(sg, key, 0, &obj)) return rc;
  obj->cacheObjHoldM();
  sg->BeginUse();
  kept.push_back(Kept{sg, obj, key, {}});
  *out = obj;
  return E_OK;
}

Errno lockKept(StripeGroup* sg, uint32_t key, LockModeEnum mode, bool keepLock) {
  TestObj* obj = nullptr;
  if (Errno rc = keepObject(sg, key, &obj)) return rc;
  LockModeEnum got = lmNL;
  const Errno rc = obj->lk.lock_vorle_m(obj, mode, &got, 0, 0);
  if (rc == E_OK && !keepLock) obj->lk.unlock_vorle_m(obj, mode);
  obj->cacheObjReleM();
  if (rc == E_OK && keepLock) {
    std::lock_guard<std::mutex> g(keptMutex);
    findKept(sg, key)->locks.push_back(mode);
  }
  return rc;
}

// A kept lock of mode taken off its object's list: the object, or null
// when no such lock is kept.
TestObj* takeKeptLock(StripeGroup* sg, uint32_t key, LockModeEnum mode) {
  std::lock_guard<std::mutex> g(keptMutex);
  Kept* k = findKept(sg, key);
  if (k == nullptr) return nullptr;
  auto it = std::find(k->locks.begin(), k->locks.end(), mode);
  if (it == k->locks.end()) return nullptr;
  k->locks.erase(it);
  return k->obj;
}

// A kept ro lock changed to mode and kept; 2 when no ro lock is kept.
Errno upgradeKept(StripeGroup* sg, uint32_t key, LockModeEnum mode) {
  TestObj* obj = takeKeptLock(sg, key, lmRO);
  if (obj == nullptr) return E_NOENT;
  LockModeEnum got = lmRO;
  const Errno rc = obj->lk.change_lock_vorle(obj, lmRO, mode, &got, 0, 0);
  if (got != lmNL) {
    std::lock_guard<std::mutex> g(keptMutex);
    findKept(sg, key)->locks.push_back(got);
  }
  return rc;
}

// 2 when no such lock is kept.
Errno releaseKept(StripeGroup* sg, uint32_t key, LockModeEnum mode) {
  TestObj* obj = takeKeptLock(sg, key, mode);
  if (obj == nullptr) return E_NOENT;
  return obj->lk.unlock_vorle(obj, mode);
}

// 16 while locks are kept; 2 when the object is not kept.
Errno dropKept(StripeGroup* sg, uint32_t key) {
  Kept k;
  {
    std::lock_guard<std::mutex> g(keptMutex);
    Kept* p = findKept(sg, key);
    if (p == nullptr) return E_NOENT;
    if (!p->locks.empty()) return E_BUSY;
    k = *p;
    kept.erase(kept.begin() + (p - kept.data()));
  }
  k.obj->objMutex.acquire();
  k.obj->cacheObjReleM();
  k.sg->EndUse();
  return E_OK;
}

void usage() {
  dprintf("Syntax:\n");
  dprintf("vlexadm test token sgname key mode (hold|release|once|upgrade|drop)\n");
  dprintf("Where:\n");
  dprintf("key       - the number of a test object of the file system\n");
  dprintf("mode      - a lock mode: nl ro wo rf wf ww wa rs xw\n");
  dprintf("hold      - lock the object and keep the lock\n");
  dprintf("release   - let a kept lock in the mode go\n");
  dprintf("once      - lock the object and let the lock go\n");
  dprintf("upgrade   - change a kept ro lock to the mode, and keep it\n");
  dprintf("drop      - forget the object; its token goes back\n");
}

}  // namespace

bool runTokenTest(const char* rest) {
  char name[SG_NAME_MAX] = "", modeText[8] = "", action[16] = "";
  unsigned key = 0;
  LockModeEnum mode = lmNL;
  if (sscanf(rest, " %255s %u %7s %15s", name, &key, modeText, action) != 4 ||
      !parseMode(modeText, &mode)) {
    dprintf("missing or invalid parameters.\n");
    usage();
    return false;
  }
  const bool hold = strcmp(action, "hold") == 0, once = strcmp(action, "once") == 0,
             release = strcmp(action, "release") == 0, drop = strcmp(action, "drop") == 0,
             upgrade = strcmp(action, "upgrade") == 0;
  if (!hold && !once && !release && !drop && !upgrade) {
    dprintf("invalid action \"%s\".\n", action);
    usage();
    return false;
  }
  StripeGroup* sg = nullptr;
  if (Errno rc = useOpen(name, &sg)) {
    dprintf("stripe group \"%s\" not found (err %d).\n", name, rc);
    return true;
  }
  const Errno rc = release   ? releaseKept(sg, key, mode)
                   : drop    ? dropKept(sg, key)
                   : upgrade ? upgradeKept(sg, key, mode)
                             : lockKept(sg, key, mode, hold);
  dprintf("token %s %u %s %s: err %d\n", name, key, lmName(mode), action, rc);
  sg->EndUse();
  return true;
}
