#pragma once
// Where a defragmentation pass puts a block: the replicas of its address
// that lie on the pass's disks get new locations on the same disks.

#include "classes/basic/Errno.h"
#include "fs/fsDiskAddr.h"

struct defragData;

// The four addresses start empty with oldDA's subblock count: newDA the
// block's address after the move (the replicas off the pass's disks kept),
// copyDA the new replicas to write, allocDA those allocated here, freeDA
// the old replicas to free once newDA is stored. A replica that finds no
// new place stays where it is. *lsn: the allocation's log sequence number.
// 0; 666 when the file system has panicked (nothing allocated).
Errno PrepareDefrag(const fsDiskAddr& oldDA, fsDiskAddr& newDA, fsDiskAddr& copyDA,
                    fsDiskAddr& allocDA, fsDiskAddr& freeDA, long long* lsn, defragData* dd);
