// rakernel: the module's fill of a record-address cache entry of the inode
// file, in a process of a running node on the daemon's segment as the module
// maps it.
//   rakernel SG W0 W1 INODE
// takes the address of INODE's record from the entry the daemon keeps for
// the open file INODE of the file system at SG, and fills entries of the
// module's pool with it: under the current update cookie one is filled and
// attached to the inode file's list; once block addresses move (marked on the
// inode file as the daemon's re-pointing marks a move), an address found
// under the cookie from before is refused with 201 and caches nothing, and one
// found under the cookie after the move is cached again. Every entry leaves
// the list before the program ends. Exits 0 when every step went so, else
// with the number of the first step that did not.

#include <cstdint>
#include <cstdlib>
#include <new>

#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"
#include "tasking/linux/kxCalls.h"
#include "tests/vlexd/ActAsModule.h"

using namespace kext;

namespace {

// An entry in the module's pool, where the daemon walking the list reaches
// it.
LLCachedRecAddr* newEntry() {
  void* p = storagePool(KernelPoolId)->shAlloc(sizeof(LLCachedRecAddr), mdShort, muGeneral);
  return p != nullptr ? new (p) LLCachedRecAddr : nullptr;
}

void freeEntry(LLCachedRecAddr* e) {
  e->~LLCachedRecAddr();
  storagePool(KernelPoolId)->shFree(e, muGeneral);
}

// Whether e is on f's list; the address of ino's record the daemon cached
// into *da when given.
bool onList(LLOpenFile* f, const LLCachedRecAddr* e, uint32_t ino = 0, RepDiskAddr* da = nullptr) {
  if (f->rangeLockMutex.kAcquire() != E_OK) return false;
  bool found = false;
  for (const LLCachedRecAddr* r = f->cachedRecAddrListP; r != nullptr; r = r->nextP) {
    if (e != nullptr && r == e) found = true;
    if (da != nullptr && r->recordNum == int32_t(ino) && !r->recDA.isNULL()) {
      *da = r->recDA;
      found = true;
    }
  }
  f->rangeLockMutex.release();
  return found;
}

// The file system's object is the daemon's: the module's build has no type
// information of it for the undefined-behaviour checker's vptr check.
__attribute__((no_sanitize("vptr"))) int run(StripeGroup* sg, const char* arg) {
  const uint32_t ino = uint32_t(strtoul(arg, nullptr, 0));
  LLOpenFile* f = sg != nullptr && sg->fsP != nullptr ? sg->fsP->inodeFileP : nullptr;
  if (f == nullptr) return 10;
  RepDiskAddr da;
  if (!onList(f, nullptr, ino, &da)) return 11;
  const int len = f->recordSize;
  const int ss = f->sgDescP->sectorSize;
  if (len <= 0 || ss <= 0) return 12;
  LLCachedRecAddr* current = newEntry();
  LLCachedRecAddr* stale = newEntry();
  if (current == nullptr || stale == nullptr) return 13;
  int step = 0;
  // No move since the cookie: cached, and on the inode file's list.
  const uint32_t before = f->asyncUpdateTick.load();
  if (f->lastMigrateUpdateTick.load() > before) step = 20;
  if (step == 0 && f->kSetCachedRecAddr(int32_t(ino), len, da, before, current) != E_OK) step = 21;
  if (step == 0 && (current->llfP != f || current->recordNum != int32_t(ino) || !(current->recDA == da) ||
                    current->nSectors != (len + ss - 1) / ss || !onList(f, current)))
    step = 22;
  // A move of block addresses after it.
  if (step == 0) {
    if (f->rangeLockMutex.kAcquire() != E_OK) return 30;
    f->lastMigrateUpdateTick = f->asyncUpdateTick.load() + 1;
    HiResTime now;
    kxGetTimeOfDay(&now);
    f->migrateUpdateLingerTime = HiResTime(now.seconds + 2, now.nanoseconds);
    f->rangeLockMutex.release();
  }
  // Found under the cookie from before: refused, nothing cached.
  if (step == 0 && f->kSetCachedRecAddr(int32_t(ino), len, da, before, stale) != E_NEED_DAEMON) step = 31;
  if (step == 0 && (stale->llfP != nullptr || stale->nSectors != 0 || onList(f, stale))) step = 32;
  // Found under the cookie after the move: cached.
  const uint32_t after = f->lastMigrateUpdateTick.load();
  if (step == 0 && f->kSetCachedRecAddr(int32_t(ino), len, da, after, stale) != E_OK) step = 33;
  if (step == 0 && (stale->llfP != f || !onList(f, stale))) step = 34;
  current->detach();
  stale->detach();
  if (step == 0 && (onList(f, current) || onList(f, stale))) step = 40;
  freeEntry(current);
  freeEntry(stale);
  return step;
}

}  // namespace

int main(int argc, char** argv) { return moduleProgramMain(argc, argv, "rakernel", run); }
