// tbkernel: the module's toss of a file's cached blocks (type 36) in a
// process of a running node, on the daemon's segment as the module maps it.
//   tbkernel SG W0 W1 INODE
// locks the regular file INODE of the file system at SG (whose id's words in
// key order are W0 and W1) for writing; the caller wrote its blocks 0 to 3
// and left them dirty in the cache. Records no module would send are
// refused with 22 and toss nothing: a range that ends before it starts, an
// address inside or before the file's object. Then a toss of the bytes from
// 100 into block 1 to 50 before the end of block 2: blocks 1 and 2 leave
// the cache, blocks 0 and 3 stay as they were, dirty. Exits 0 when every
// step went so, else with the number of the first step that did not.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bufcache/BufferDesc.h"
#include "fs/FileIds.h"
#include "kernext/kxFileLock.h"
#include "kernext/vlexMount.h"
#include "openfile/OpenFile.h"
#include "tests/vlexd/ActAsModule.h"

using namespace kext;

namespace {

constexpr int Blocks = 4;

// Which of blocks 0..Blocks-1 of the file have valid data in the cache,
// and which of them are dirty, one bit each; false when the file's mutex
// cannot be had.
struct Cached {
  int valid = 0, dirty = 0;
  bool operator==(const Cached&) const = default;
};
bool cachedBlocks(OpenFile* of, Cached* c) {
  if (of->objMutex.kAcquire() != E_OK) return false;
  *c = Cached{};
  for (const BufferDesc* d = of->bufDescHeadP; d != nullptr; d = d->nextInFileP) {
    const int64_t b = d->blockNum();
    if (b < 0 || b >= Blocks || __atomic_load_n(&d->dataValid, __ATOMIC_ACQUIRE) == 0) continue;
    c->valid |= 1 << b;
    if (d->dataDirty.load() != 0) c->dirty |= 1 << b;
  }
  of->objMutex.release();
  return true;
}

// The cached blocks are those of want: what was seen when not.
bool cachedAre(OpenFile* of, const Cached& want, const char* when) {
  Cached now;
  if (cachedBlocks(of, &now) && now == want) return true;
  fprintf(stderr, "tbkernel: %s: blocks valid %#x dirty %#x, not %#x %#x\n", when, now.valid, now.dirty,
          want.valid, want.dirty);
  return false;
}

// The steps on the locked file.
int tossSteps(OpenFile* of) {
  const int64_t B = of->metadata.getDataBytesPerFileBlock();
  if (B <= 0) return 11;
  const int all = (1 << Blocks) - 1;
  if (!cachedAre(of, {all, all}, "before the toss")) return 12;
  const struct {
    const void* file;
    int64_t start, end;
    const char* row;
  } refused[] = {
      {of, 3 * B, B, "a range that ends before it starts"},
      {of, -5, 10, "a range from -5 to 10"},
      {reinterpret_cast<const char*>(of) + 8, 0, -1, "an address inside the file"},
      {reinterpret_cast<const char*>(of) - 64, 0, -1, "an address before the file"},
  };
  int step = 20;
  for (const auto& r : refused) {
    step++;
    const Errno rc = tossAsModule(r.file, r.start, r.end);
    if (rc != E_INVAL) fprintf(stderr, "tbkernel: %s: %d\n", r.row, rc);
    if (rc != E_INVAL || !cachedAre(of, {all, all}, r.row)) return step;
  }
  // Blocks 1 and 2 each only partly in the range.
  if (Errno rc = tossAsModule(of, B + 100, 3 * B - 51)) {
    fprintf(stderr, "tbkernel: toss: %d\n", rc);
    return 30;
  }
  // The blocks outside the range stay as they were, dirty.
  const int kept = (1 << 0) | (1 << 3);
  return cachedAre(of, {kept, kept}, "after the toss") ? 0 : 31;
}

int run(orvoVfsData_t* vfs, uint32_t ino) {
  const FileUID uid{0, ino, AnyGeneration};
  OpenFile* of = nullptr;
  WhatLocked wl;
  if (lockFile(nullptr, vfs, 2, uid, lmWF, &of, &wl, 0) != E_OK || of == nullptr) return 10;
  // Unlocked on every way out: a lock left with this process would hold
  // the mount's own requests for the file for good.
  const int rc = tossSteps(of);
  unlockFile(of, wl);
  return rc;
}

}  // namespace

int main(int argc, char** argv) { return vfsProgramMain(argc, argv, "tbkernel", run); }
