#pragma once
// A kernel operation reads or writes a block of a file in place: it finds
// the block's descriptor in the daemon's Data table, locks it, and uses the
// buffer's memory, which lies in the page pool at the same address in both
// processes. The daemon fetches the block (a Data fetch) when the
// descriptor is missing, not valid, does not cover the request or, for a
// write, has no disk address large enough; the lock carries the
// descriptor's hold.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/LockModes.h"

class KernelOperation;
class StripeGroup;
struct BufferDesc;
struct BufferReq;
struct OpenFile;

namespace kext {

// What names a file's blocks in the Data table: its file system, the
// first word of its blocks' keys (snapshot and file system) and its inode.
struct LocalFileId {
  StripeGroup* sg = nullptr;
  uint32_t hashKey1 = 0;
  uint32_t inodeNum = 0;
  // The file's data bytes per block (0: not known to this id; the
  // request's OpenFile tells).
  int32_t bytesPerBlock = 0;
};
// The file's, read under its mutex.
Errno localFileIdOf(OpenFile* of, LocalFileId* out);

// A locked block's memory as the module reads it.
struct KxBufferAttachment {
  char* addr = nullptr;
  int32_t len = 0;
};

// lockBuffer flags besides LO_NO_DAEMON: a granted lock is taken as it is,
// without the coverage test.
constexpr int LB_ACCEPT_GRANTED = 0x10000;
// The daemon's fetch left no usable data.
constexpr Errno E_FETCH_NO_DATA = E_NOTMOUNTED;

// The block req names locked in mode: 0 with *out the descriptor, *att its
// memory and *fromCache whether no fetch was needed; 238 for a directory
// or extended-attribute block without data or address. A write (kinds 2
// and 3) also needs an assigned disk address of at least minSubblocks
// subblocks; one starting past the initialised data of a buffer that
// starts at the block's first byte has the gap zeroed instead of a fetch.
// 201 under
// LO_NO_DAEMON where the daemon would be asked; 46; 307 when the daemon is
// gone; a lookup's or the fetch's error. Nothing is held on failure.
Errno lockBuffer(KernelOperation* op, const LocalFileId& lfid, LockModeEnum mode, int flags,
                 BufferReq* req, int minSubblocks, BufferDesc** out, KxBufferAttachment* att,
                 unsigned* fromCache);
// Gives back what lockBuffer took.
void unlockBuffer(BufferDesc* d, LockModeEnum mode);

}  // namespace kext
