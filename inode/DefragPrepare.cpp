// The new places of a block under defragmentation, taken through the file
// system's allocation on exactly the disk of each moved replica.

#include "inode/DefragPrepare.h"

#include "fs/DiskAddrFormat.h"
#include "inode/FileMetadata.h"
#include "stripe/DefragData.h"
#include "stripe/StripeGroup.h"

namespace {

// The map's kind of space on disk i: metadata where the disk holds it
// (a disk of both serves either), data otherwise.
unsigned dataSpaceOn(StripeGroup* sg, int i) {
  if (i < 0 || i >= sg->sgDesc.nDiskDataItems || i >= SGDescMaxDisks) return 1;
  const SGDiskData* r = sg->sgDesc.diskDataPP[i];
  return r != nullptr && r->holdsMetadata != 0 ? 0 : 1;
}

}  // namespace

Errno PrepareDefrag(const fsDiskAddr& oldDA, fsDiskAddr& newDA, fsDiskAddr& copyDA,
                    fsDiskAddr& allocDA, fsDiskAddr& freeDA, long long* lsn, defragData* dd) {
  for (fsDiskAddr* o : {&newDA, &copyDA, &allocDA, &freeDA}) {
    *o = fsDiskAddr{};
    o->nSubblocks = oldDA.nSubblocks;
  }
  StripeGroup* sg = dd->sgP;
  if (sg->isPanicked()) return E_PANIC;
  if (!oldDA.isALLOC()) {
    newDA = oldDA;
    return E_OK;
  }
  for (int r = 0; r < oldDA.nReplicas && r < MAX_REPLICAS; r++) {
    const DiskAddr96& da = oldDA.addrs[r];
    const int i = SGDescriptor::diskIndexOf(da);
    DiskAddr96 out;
    if (dd->isThisPass(i) && fileAllocCalls.allocReplica != nullptr &&
        fileAllocCalls.allocReplica(sg, oldDA, i, oldDA.nSubblocks, dataSpaceOn(sg, i), &out, lsn) == E_OK) {
      // The flag bits (preallocated, snapshot) go with the block.
      out = DiskAddr96::make(out.diskWord() | (da.diskWord() & (DAFlagP | DAFlagS)), out.getSector());
      newDA.append(out);
      copyDA.append(out);
      allocDA.append(out);
      freeDA.append(da);
    } else {
      newDA.append(da);
    }
  }
  return E_OK;
}
