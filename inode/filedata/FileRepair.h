#pragma once
// The per-file step of a restripe or repair: one file opened under its
// inode lock and its replicas repaired (FileMetadata::repairFile), and the
// repair options beyond the per-block ones of ReplicaRepair.h.

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "inode/ReplicaRepair.h"

class BrokenAddrMsg;
class StripeGroup;

// Repair options.
constexpr int RPR_ANY_GEN = 0x0400;       // the file's generation is not compared
constexpr int RPR_CHECK_ONLY = 0x0800;    // the file's addresses checked instead of repaired
constexpr int RPR_SPLIT_LARGE = 0x2000;   // a large file handed back for splitting (11)
constexpr int RPR_IN_TRAVERSAL = 0x4000;  // run for a parallel inode traversal, which may stop it

// The file uid (its generation compared unless RPR_ANY_GEN) repaired with
// flags: opened with its inode lock in xw, checked, repaired and let go.
// firstBlock and blockCount (either may be null): with RPR_SPLIT_LARGE a
// file of more blocks than one leaf addresses is not repaired when
// *firstBlock is -1: *firstBlock becomes 0, *blockCount its block count,
// and the result is 11. *complete (may be null) is cleared when the repair
// left something undone; report (may be null) receives blocks that no
// replica could give. 0 or the repair's result; 208 when the file
// system's files are not open here;
// 2 a free inode, another generation or a file that is not repaired (only
// user files and reserved files are); 22 for RPR_CHECK_ONLY, which this
// step does not serve; the lock's error (254 and 318 among them: the file
// is repaired only under the exclusive lock here).
Errno QVSRepairFile(StripeGroup* sg, FileUID uid, int flags, long long* firstBlock,
                    long long* blockCount, unsigned* complete, BrokenAddrMsg* report);
