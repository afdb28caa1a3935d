#pragma once
// The disk layer's side of the tiebreaker disks of the disk-quorum
// election, and the start-up step that sets up this node's ballot file.

#include "classes/basic/Errno.h"

// The ballot file's statics, and the tiebreaker disk I/O for cluster
// management.
Errno paxosFileInitStep();
