// A data block moved by defragmentation: its replicas on the pass's disks
// get the places PrepareDefrag gives, receive the block's bytes (from the
// cache or copied on disk), and the new address is committed before the
// old replicas are freed. Replicas allocated here never outlive a move
// that fails.

#include "classes/basic/LogAssert.h"
#include "bufcache/BufferDesc.h"
#include "inode/DefragPrepare.h"
#include "openfile/OpenFile.h"
#include "stripe/DefragData.h"

Errno BufferDesc::defragBuffer(FSOperation*, bufmgr::Buffer** scratch, defragData* dd, int64_t) {
  deallocSurplus();
  if (!assigned.isALLOC() || dd->hasDiskBeingDefraged(&assigned) == 0) return E_OK;
  LOGASSERT(ofP->inodeLk.status == lkValid);

  const fsDiskAddr oldDA = assigned;
  fsDiskAddr newDA, copyDA, allocDA, freeDA;
  long long lsn = -1;
  if (Errno rc = PrepareDefrag(oldDA, newDA, copyDA, allocDA, freeDA, &lsn, dd)) return rc;
  if (copyDA.nReplicas == 0) return E_OK;  // no new place found

  Errno rc = E_OK;
  bool givenUp = false;
  if (dataUpdate.doneLsn < dataUpdate.lastUpdateLsn) {
    if ((rc = flushBuffer(FB_FILE_FLUSH)) != E_OK) goto end;
  }
  if ((rc = fillNewReplicas(oldDA, newDA, copyDA, scratch, 0, nullptr, &givenUp)) != E_OK) goto end;
  if ((rc = commitNewAddr(newDA)) != E_OK) goto end;
  allocDA = fsDiskAddr{};
  if (freeDA.nReplicas > 0) (void)fileAllocCalls.deallocBlock(freeDA, ofP, -1, 0);

end:
  if (allocDA.isALLOC()) (void)fileAllocCalls.deallocBlock(allocDA, ofP, -1, 0);
  return rc;
}
