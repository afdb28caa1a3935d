// The walk over a file's cached blocks of a byte range that writes them
// back, and with FAB_TOSS throws them away (OpenFile::tossBuffers).

#include <cstdint>

#include "bufcache/BufferDesc.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

static_assert(TossFlags == (FAB_VISIT_CLEAN | FAB_TOSS | FF_FLAG_HELD | FF_DATA_ONLY));

namespace {

bool blockDirty(const BufferDesc* d) { return d->isDirty() || d->addrDirty || d->synchedStale; }

// A logged update of the block is still to be done.
bool loggedPending(const UpdateLogger& u) { return u.firstUpdateLsn != 0 || u.lastUpdateLsn > u.doneLsn; }

bool mayDiscard(const BufferDesc* d) { return !blockDirty(d) && !loggedPending(d->dataUpdate); }

// One block, locked: written, its surplus given back, then thrown away
// under FAB_TOSS. The error of its write, or 0.
Errno visitBlock(BufferDesc* d, int flags, int* nWritten) {
  if (!d->cached) return E_OK;
  const bool valid = d->lk.get_obj_status() == lkValid;
  if (!valid && !d->addrValid && !d->dataValid) return E_OK;
  if (!blockDirty(d) && !(flags & (FAB_VISIT_CLEAN | FAB_TOSS))) return E_OK;
  Errno rc = E_OK;
  if (valid && (flags & (FAB_NO_WRITE | FAB_TOSS)) != FAB_NO_WRITE) {
    const bool wasDirty = d->isDirty();
    rc = d->flushBuffer(FB_FILE_FLUSH);
    if (rc == E_OK && wasDirty && nWritten != nullptr) ++*nWritten;
  }
  if (flags & (FAB_VISIT_CLEAN | FAB_TOSS)) d->deallocSurplus();
  if (!(flags & FAB_TOSS)) return rc;
  if (!mayDiscard(d)) {
    // Writes of the block's logged updates in flight end first.
    d->dataUpdate.waitForWrites();
  }
  if (mayDiscard(d) || rc == E_PANIC) {
    d->discardBuffer();
    return rc;
  }
  // Still dirty after its write (a failed one): kept for the next flush,
  // never thrown away with its bytes.
  return rc;
}

}  // namespace

Errno flushFileBuffers(OpenFile* f, int flags, const ByteRange& range, int* nWritten) {
  const int64_t B = f->metadata.getDataBytesPerFileBlock();
  if (B <= 0 || range.end < range.start) return E_OK;
  const int64_t first = range.start > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(range.start) / B;
  const int64_t last = range.end >= uint64_t(INT64_MAX) ? INT64_MAX : int64_t(range.end) / B;
  const LockModeEnum mode = (flags & FAB_TOSS) ? lmLX : lmWW;
  return forEachLockedBlock(f, first, last, mode, true,
                            [&](BufferDesc* d) { return visitBlock(d, flags, nWritten); });
}
