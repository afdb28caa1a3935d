// The frame of the console's scratch-map commands.

#include "testcmd/ScratchMapOps.h"

#include <cstdio>
#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "fs/llalloc.h"
#include "stripe/StripeGroup.h"
#include "testcmd/LLFileTest.h"

bool runScratchMapCommand(
    const char* name, const char* rest,
    const std::function<bool(StripeGroup* sg, int ino, LLAllocMap* ll, const char* ops)>& body) {
  const TestFsTarget t = openTestFsTarget(name, rest);
  // Without a file system there is nothing to release, and the result only tells whether the line
  // was recognised.
  if (t.sg == nullptr) return t.recognised;
  StripeGroup* sg = t.sg;
  Errno mapErr = E_OK;
  LLAllocMap ll(sg->sgDesc.nDiskDataItems, DiskAllocInfo::ChunkSize,
                sg->sgDesc.subblockSize / sg->sgDesc.sectorSize, &mapErr);
  bool ok = mapErr == E_OK;
  if (ok) {
    llScratchExtents(sg, &ll);
    ok = body(sg, t.ino, &ll, t.ops);
  } else {
    dprintf("%s %s: err %d\n", name, sg->volumeName(), mapErr);
  }
  sg->EndUse();
  return ok;
}

// The callback's text pointer is dropped here, so the next operation is read right after the
// numbers.
bool runScratchOps(const char* name, const char* ops, const ScratchOpArity* table, size_t n,
                   const std::function<bool(const char* op, const long long* a)>& run) {
  return runScratchOps(name, ops, table, n, ScratchOpForm{},
                       [&run](const char* op, const long long* a, const char**) { return run(op, a); });
}

bool runScratchOps(const char* name, const char* ops, const ScratchOpArity* table, size_t n, ScratchOpForm form,
                   const std::function<bool(const char* op, const long long* a, const char** rest)>& run) {
  const char* p = ops;
  char op[16];
  int used = 0;
  bool ok = true;
  // Blank text runs nothing and returns true.
  while (ok && sscanf(p, " %15s%n", op, &used) == 1) {
    p += used;
    // A word missing from the table keeps 0 and still goes to run, which decides whether it is
    // known.
    int need = 0;
    for (size_t i = 0; i < n; i++)
      if (strcmp(op, table[i].op) == 0) need = table[i].n;
    // The cap keeps the reads below inside a.
    if (need > ScratchOpMaxNumbers) need = ScratchOpMaxNumbers;
    // Zeroed afresh for each operation, so run finds 0 in the places past its numbers.
    long long a[ScratchOpMaxNumbers] = {};
    for (int i = 0; i < need; i++) {
      int m = 0;
      // With %lli 010 is 8 and 0x10 is 16; with %lld 010 is 10, and 0x10 gives 0 and leaves x10 as
      // the next text.
      const int got = form.prefixed ? sscanf(p, " %lli%n", &a[i], &m) : sscanf(p, " %lld%n", &a[i], &m);
      if (got != 1) {
        if (!form.quiet) dprintf("%s: %s needs %d numbers\n", name, op, need);
        return false;
      }
      p += m;
    }
    // run gets the cursor's address: moving it past words of its own keeps them from being read as
    // operations.
    ok = run(op, a, &p);
  }
  return ok;
}
