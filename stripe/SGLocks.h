#pragma once
// The file-system object's mutex types. Their ranks and the order in which
// they are taken are the file-system object's band of the daemon's table
// (tasking/sync/LockRanks.h).

#include "tasking/sync/LockRanks.h"

using SGMountMutex = RankedMutex<RankSGMount>;
using SGOpenMutex = RankedMutex<RankSGOpen>;
using SGAllocMgrMutex = RankedMutex<RankSGAllocMgr>;
using SGAllocMgrServerMutex = RankedMutex<RankSGAllocMgrServer>;
using SGDescMutex = RankedMutex<RankSGDesc>;
using SGDiskOpenBatchMutex = RankedMutex<RankSGDiskOpenBatch>;
using SGDescIoMutex = RankedMutex<RankSGDescIo>;
using SGLLMetadataMutex = RankedMutex<RankSGLLMetadata>;
using SGNewVfsUserMutex = RankedMutex<RankSGNewVfsUser>;
using SGPyxDataMutex = RankedMutex<RankSGPyxData>;
using SGSuspendIOMutex = RankedMutex<RankSGSuspendIO>;
using SGFileAllocPoolMutex = RankedMutex<RankSGFileAllocPool>;
using SGCmdConflictMutex = RankedMutex<RankSGCmdConflict>;
using SGFiduMutex = RankedMutex<RankSGFidu>;
using LLLockSyncMutex = RankedMutex<RankLLLockSync>;
