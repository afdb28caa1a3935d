#pragma once
// The per-block decision of a replica repair: which replicas of a block stay,
// which are made anew on other disks and must receive the block's data, and
// which are dropped; and the ranking of repair results that tells the
// repairs whether a result stops the work.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/fsDiskAddr.h"

class FileAllocator;
class OpenFile;
class StripeGroup;

// Repair flags.
constexpr int RPR_DELDISK = 0x0001;
constexpr int RPR_RECOVER = 0x0002;
constexpr int RPR_MIGRATE = 0x0008;
constexpr int RPR_REPLICATE = 0x0010;
constexpr int RPR_BALANCE = 0x0020;
constexpr int RPR_REPLACE = 0x0080;
constexpr int RPR_GIVE_UP_UNREADABLE = 0x0200;  // an unreadable block may be given up
constexpr int RPR_INDIRECT = 0x1000;

// Block kinds.
constexpr int RepairKindData = 1;
constexpr int RepairKindMeta = 2;

// The same block: the sector and the disk word without its flag bits.
bool SameReplica(const DiskAddr96& x, const DiskAddr96& y);

// 0 (OK) to 7 (fatal).
int ErrorSeverity(int flags, Errno err);
// *worst := err when err ranks higher; whether err is fatal.
bool IsFatalRepairError(int flags, Errno err, Errno* worst);

// The four addresses start empty with oldDA's subblock count: newDA the
// block's address after the repair, copyDA the replicas to write, allocDA
// the replicas allocated here, freeDA the old replicas to free once newDA
// is stored. A fatal result leaves allocDA and freeDA empty, nothing
// allocated. file: the file whose block it is, through which replicas are
// allocated and freed; allocator (may be null): a system file's allocator,
// whose map then gives and takes back the replicas. Rebalancing
// (RPR_BALANCE) is not done here.
Errno PrepareRepair(StripeGroup* sg, int flags, int kind, const fsDiskAddr& oldDA, int wanted,
                    int seq, fsDiskAddr& newDA, fsDiskAddr& copyDA, fsDiskAddr& allocDA,
                    fsDiskAddr& freeDA, FileAllocator** allocator, long long* hint, OpenFile* file);
