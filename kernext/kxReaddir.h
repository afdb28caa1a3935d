#pragma once
// Slot 32: a directory listed from a 64-bit offset, in the module, from its
// directory blocks in the page pool under the directory's inode lock (rf).
// The offset names a place in the directory's hash order (a block, its hash
// level, a position in it; DirLayout::readdirOffset), which survives splits
// and merges of blocks between two calls; 0x7FFFFFFF is the end.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "platform/cxi/cxiKernel.h"

struct orvoNode_t;
struct orvoVfsData_t;

namespace kext {

constexpr long long ReaddirEnd = 0x7FFFFFFF;

// The entries of dir (null: the mount's root) from *offset through fill;
// *offset is the next call's start on success and unchanged otherwise. 20
// for a node that is not a directory, 22 for a negative offset, 214 for a
// damaged directory, 116 when the mount or the daemon is gone.
Errno orvoReaddir(orvoVfsData_t* vfs, orvoNode_t* dir, void* buffer, OrvoFillDirFn fill, long long* offset,
                  uint32_t context);

}  // namespace kext
