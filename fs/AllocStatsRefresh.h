#pragma once
// The periodic refresh of the free-space and free-inode figures that the
// module's statistics read (fs/AllocStatsRefresh.cpp).

#include "classes/basic/Errno.h"

class StripeGroup;

// One file system's refresh, run only when its statistics asked for it
// since the last one (the request is taken): the manager's totals fetched
// and published with this node's inode figures.
void allocMgrSegmentsInfo(StripeGroup* sg);
// At daemon start: the thread that runs the refresh of every mounted file
// system once a second.
Errno startAllocStatsRefresh();
