#pragma once
// The log layer's mutex types. Their ranks and the order in which they are
// taken are the log band of the daemon's table (tasking/sync/LockRanks.h).

#include "tasking/sync/LockRanks.h"

using LogFileMutex = RankedMutex<RankLogFile>;
using LogWrapHelperMutex = RankedMutex<RankLogWrapHelper>;
using LogWrapSlotMutex = RankedMutex<RankLogWrapSlot>;
using LogFileClassMutex = RankedMutex<RankLogFileClass>;
using UpdateLoggerMutex = RankedMutex<RankUpdateLogger>;
