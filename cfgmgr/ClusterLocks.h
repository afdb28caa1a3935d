#pragma once
// The cluster layer's mutexes and the one order in which they are taken: a
// thread that holds one of them takes only mutexes of a higher rank (debug
// builds check it, tasking/sync/LockOrder.h). The UID domains' SX locks
// (cfgmgr/cluster/UIDDomain.h) come after all of them. No mutex of this
// list is held across a send to another node, except where a function says
// so.

#include "tasking/sync/LockOrder.h"

enum ClusterLockRank : int {
  // ClusterConfiguration::SGTableMutex: the table of clusters, the remote
  // clusters' use counts and their contact lists.
  RankClusterTable = 10,
  // gpdMutex: the group state and its protocol driver, and the lease state.
  RankGpd = 20,
  // GroupLeader::paxosThMutex, then diskPaxosMutex: the disk election, its
  // challenge thread and the set of Paxos disks; then this node's ballot
  // file. The disk election takes gpdMutex only when it holds neither.
  RankPaxosTh = 30,
  RankDiskPaxos = 31,
  RankPxFileIO = 32,
  // GroupLeader::mutex: the election's ballots, taken briefly.
  RankGroupLeader = 40,
  // secMutex: the cipher list and the TLS context.
  RankSec = 50,
  // ccMutex: the node table and the configuration manager.
  RankCc = 60,
  // mgrMutex: the file-system manager table.
  RankMgr = 70,
  // ClusterConfiguration::bchMutex: the broken-connection scans and the
  // probe threads' state. Nothing is taken inside it; the transport takes it
  // inside the others, reporting a broken connection (ConnectionBroke) from
  // zvcNodeFailed while gpdMutex and ccMutex are held.
  RankBch = 75,
  // The lease thread's wake-up time.
  RankLeaseWork = 80,
  // The pinger's table of outstanding echoes.
  RankPinger = 85,
  // keyListMutex: the key lists, read by the receiver thread.
  RankKeyList = 90,
};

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
