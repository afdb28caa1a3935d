#pragma once
// The cluster layer's mutex types. Their ranks and the order in which they
// are taken are the cluster band of the daemon's table
// (tasking/sync/LockRanks.h).

#include "tasking/sync/LockRanks.h"

using ClusterTableMutex = RankedMutex<RankClusterTable>;
using GpdMutex = RankedMutex<RankGpd>;
using PaxosThMutex = RankedMutex<RankPaxosTh>;
using DiskPaxosMutex = RankedMutex<RankDiskPaxos>;
using PxFileIOMutex = RankedMutex<RankPxFileIO>;
using GroupLeaderMutex = RankedMutex<RankGroupLeader>;
using SecMutex = RankedMutex<RankSec>;
using CcMutex = RankedMutex<RankCc>;
using MgrMutex = RankedMutex<RankMgr>;
using BchMutex = RankedMutex<RankBch>;
using LeaseWorkMutex = RankedMutex<RankLeaseWork>;
using PingerMutex = RankedMutex<RankPinger>;
using KeyListMutex = RankedMutex<RankKeyList>;
