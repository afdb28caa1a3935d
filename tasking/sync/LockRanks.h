#pragma once
// The daemon's mutexes and the one order in which they are taken: a thread
// that holds ranked mutexes takes only one of a higher rank (debug builds
// check it, tasking/sync/LockOrder.h). Each layer has a band of a hundred
// ranks, and each band states its layer's order once, below.
//
// The bands follow how the layers nest, the outermost first: a layer that
// holds one of its mutexes while it calls into another comes before it.
//
//     0 commands       a file system's mount mutex, held across a create,
//                      a deletion or a mount
//   100 system files   } hold their objects while they log, lock, and read
//       and allocation } and write through the file system; a system file
//   200 inodes         } allocates while its append lock is held
//   300 buffer cache   }
//   400 log            appends and forces through the file system's
//                      replicated I/O, and raises its exceptions
//   500 file-system    opens its disks, asks cluster management who manages
//       object         it, reads through NSD, and makes its token domain
//   600 page pool,     the pool's buffers are taken under the mutexes of
//       tokens         every band above; a steal holds the owner through
//                      its cached object's mutex; a cached object's mutex
//                      is held while the token layer revokes or acquires
//                      for it
//   700 cluster        its disk election writes the tiebreaker disks, its
//                      node changes reach the NSD servers
//   800 disk           a transfer of an NSD goes through the NSD client
//   900 NSD            last
//
// Mutexes of equal rank (the same member of two objects) may be held
// together; their owner orders them. A band leaves room between its ranks,
// and the bands room between them, for what comes.
//
// Not ranked, each said where it is declared: the thread system's state
// mutex and the thread list's links (the fault handler takes them), the
// suspension mutex (the fault handler's dump may run on a thread asleep on
// it), the mutex lists' heads (the mutex class takes them inside every
// mutex's construction and destruction), a system file's range-lock mutex (taken
// inside a cached object's mutex and around the file system's descriptor
// mutex, which ranks before it), the platform layer's and the base classes'
// std::mutex (below this layer), and the kernel side's blocking mutexes
// (KxLockRank, below, checked apart).

#include "tasking/sync/LockOrder.h"

enum LockRank : int {
  // ---- Below 100: a file system's mount mutex, which a command that
  // creates, deletes or mounts a file system takes with nothing held and
  // keeps across its whole work (the format's files, their allocation, the
  // open, the descriptor's write).
  RankSGMount = 50,  // mountMutex ("Mount/unmount SG")

  // ---- 100 to 399: system files, allocation, inodes and the buffer
  // cache, outermost.
  //
  // System files open one at a time under a mutex taken before every other
  // (inode/FileSystem.cpp); an ACL data file's store reads and writes
  // its system file's blocks inside its own mutex.
  RankSysFileOpen = 101,
  RankAclStore = 103,  // AclDataFile::storeMutex_
  // The open of a file system for allocation and its close serialise next
  // (fs/AllocOpen.cpp): they build and tear down both allocation maps, and
  // the allocation manager's threads use the maps under the same mutex.
  RankAllocOpen = 105,
  // A system file's append and truncate, then its indirect cache
  // (inode/LLOpenFile.h): blocks are allocated inside both.
  RankLLAppendTrunc = 106,  // "LL append/trunc"
  RankLLIndCache = 107,     // "LL indirect cache"
  // The inode allocation map of a file system (ialloc/SGInodeMap.h): an
  // inode's allocation reads and writes the inode file inside it.
  RankSGInodeMap = 108,  // mapMutex ("SGInodeMap")
  // A file allocator's mutex comes next: the allocator takes the file
  // system's descriptor mutex inside it and lets that go around every call
  // into an allocation map.
  RankFileAllocator = 110,  // FileAllocator::mutex ("File allocator")
  // A block allocation map's segment (fs/AllocSegment.h), taken with no map
  // mutex held: it is held across the segment's read, its log append and its
  // write, and the free-space change of an allocation takes the map's alloc
  // mutex inside it.
  RankSGAllocMapSegment = 115,  // "SGAllocMapSegmentMutex"
  // A block allocation map's mutexes (fs/SGAllocMapRegions.h), each taken
  // after a region lock (a lock object, not ranked here: a thread that holds
  // any of them lets it go before it waits for a region lock).
  RankSGAllocMapAlloc = 120,    // "SGAllocMap alloc": the regions' lists and flags
  RankSGAllocMapDealloc = 130,  // "SGAllocMapDeallocMutex": queued frees, owner changes
  RankSGAllocMapStats = 140,    // "SGAllocMap stats": statistics and time stamps
  // The maps' leaves, taken alone or inside the mutexes above, nothing
  // inside them: the class-wide hooks and the count of a map's priming and
  // helper threads (fs/SGAllocMap.cpp), and the free-space statistics that
  // every map adds to (fs/AllocPeriods.cpp).
  RankSGAllocMapClass = 150,    // the class mutex ("SGAllocMap class mutex")
  RankSGAllocMapThreads = 155,  // a map's priming and helper threads, its service users
  RankAllocStatsClass = 160,    // the statistics' class mutex ("SGAllocMap class mutex")

  // ---- 200: inodes, after the allocation they cause. A file's indirect
  // update chain and the inode I/O buffer come before the cached objects'
  // mutexes and the log; a system file's list of indirect-block
  // descriptors is taken inside its indirect cache. The inode map's hints,
  // the expansion flag of the inode files and the inode scan's state are
  // leaves of the band (the scan's takes the page pool inside it).
  RankIndUpdateChain = 210,    // FileMetadata::indirectUpdateChainMutex ("Indirect update chain")
  RankInodeIOBuf = 220,        // InodeIOBufMutex ("Inode I/O buffer")
  RankLLIndList = 230,         // "LL file ind block desc list mutex"
  RankSGInodeMapHint = 240,    // hintMutex ("SG inode map hint mutex")
  RankExpandInodeFiles = 250,  // expandMutex ("Expand inode files")
  RankInodeScan = 260,         // ibsMutex ("InodeScanInstanceMutex")
  // A file system's "File System" mutex: the list of its cached files and
  // the iterators over it, before a file's object mutex; under it a removed
  // file's batch of attribute tokens takes a use of the file system.
  RankFileSystem = 270,

  // ---- 300: the buffer cache (bufcache/BufferDesc.h). The done and
  // write-behind lists before the page pool and the descriptors' mutexes;
  // the descriptor reservations, a leaf, inside a system file's indirect
  // cache. The dirty list is the band's innermost, taken inside a
  // descriptor's mutex (after RankCacheObj, below).
  RankPrefetchList = 310,       // "Prefetch list"
  RankDescReservations = 320,   // "BufferDesc class mutex", "indBlockDesc class mutex"


  // ---- 400: the log. A log's mutex, then the wrap helpers' class mutex,
  // then a helper slot's; the list of logs and the record-type registry,
  // then the update loggers'. A log holds its mutex across its calls into
  // the file system (raising an exception, a panic, the replica checks, a
  // whole migration with its requests to the manager), and a slot's mutex
  // while the slot takes a use of the file system (RankClusterTable). The
  // update loggers' class mutex is let go around each call into the log, so
  // no mutex above it is taken under it; their flush routines and a log's
  // buffer writes run with no mutex of this band held.
  RankLogFile = 410,        // LogFile::mutex ("LogFile instance"), every field of an open log
  RankLogWrapHelper = 420,  // LogWrapHelper::classMutex: the wrap buffers and statistics
  RankLogWrapSlot = 430,    // a wrap helper slot's mutex: the work it is given
  RankLogFileClass = 440,   // LogFile::classMutex ("LogFile class")
  RankUpdateLogger = 450,   // UpdateLogger::classMutex: every logger, every log's list of them

  // ---- 500: the file-system object (stripe/SGLocks.h). An open, then the
  // allocation manager, then its server object, which adding disks
  // holds; then the descriptor, and inside it one batch of disk opens and
  // the daemon's descriptor I/O; the low-level metadata files, the kernel
  // users' transitions and the SAN controller's data each inside those. The
  // I/O gate, the allocator statistics and the administration programs'
  // counts are leaves, never held across a transfer. The table of file
  // systems and the use counts are the cluster's (RankClusterTable), taken
  // inside the descriptor (a panic raised while it changes), never around
  // it; openCloseLock, an SX lock, is taken with the table released.
  RankSGOpen = 510,           // openSGMutex ("Open SG")
  RankSGAllocMgr = 512,       // allocMgrMutex ("SG management client data"): the allocation manager
  RankSGAllocMgrServer = 515, // allocMgrServerMutex ("AllocMgrServerMutex")
  RankSGDesc = 530,           // descMutex ("Change SG desc")
  RankSGDiskOpenBatch = 535,  // one open's "Disk open count"
  RankSGDescIo = 540,         // StripeGroupDesc::DescIoMutex ("SG Descriptor I/O mutex")
  RankSGLLMetadata = 550,     // llMetadataMutex ("LowLevelMetadata mutex")
  RankSGNewVfsUser = 555,     // newVfsUserMutex ("transitioning to newVfsUser mutex")
  RankSGPyxData = 560,        // pyxDataMutex ("Pyxolon SG data mutex")
  RankSGSuspendIO = 580,      // suspendIOMutex ("SuspendIOMutex")
  RankSGFileAllocPool = 585,  // fileAllocPoolMutex ("FileAllocPoolMutex")
  RankSGCmdConflict = 590,    // cmdConflictMutex ("ZV command conflict")
  // Two more leaves, never held across a message: the sought ranges of a
  // file-id lookup in the manager's data (taken by the walks of inode
  // trees), and the bracket of range locks and node recoveries
  // (stripe/LLLockSync.h).
  RankSGFidu = 595,           // SGMgrData::fiduMutex ("fiduClassPointerMutex")
  RankLLLockSync = 597,       // LLLockSync::mutex ("LLLockSyncMutex")

  // ---- 600: the page pool, then the lock layer and the token manager.
  //
  // The page allocator's mutex comes after every mutex under which a
  // buffer is taken or given back: the buffer cache's, a log's, the
  // file-system object's. No mutex of the cluster, disk or NSD bands is
  // held around an allocation: their buffers are taken before. Under it a
  // steal takes the owner's object mutex (RankCacheObj) to hold the owner,
  // and nothing else.
  RankPageAllocator = 600,  // PageAllocator::mutex ("Page allocator")
  // The token memory a console test holds (tm/TokenMemoryHold.cpp): taken
  // alone, around allocations from the token pool only.
  RankTokenMemoryHold = 605,

  // The lock layer and the token manager, outermost first:
  //   a shared hash table's mutex (lookups and releases of its objects)
  //   a cached object's mutex (its lock objects and token state), then
  //     leaves taken inside it: the pool of byte-range lock slots
  //     (lockmgr/BRLock.cpp; a waiter for a slot gives the object's mutex
  //     up first), an inode-allocation segment's count for the allocation
  //     manager (fs/allocmgr/IAllocMgr.h, which the server object's reports
  //     read inside their own mutex), the buffer cache's dirty list and the
  //     inode prefetch's state
  //   the revoke tables' one mutex (a revoke worker is started with it held)
  //   a token domain's class-table slot, an SX lock that is not checked
  //     (shared for a whole request; the exclusive hold only ever with
  //     tryExclusive)
  //   a token's tMutex
  //   the domain's class lock (recursive; released before a tMutex is
  //     taken, the token kept alive by tHold across the switch)
  //   GlobalClassTableMutex (the wait queues, only around queue operations)
  //   the pointer-array allocator's mutex (alone: a chunk is fetched with
  //     it released), then the subpools' and pools' mutexes
  RankSharedHashTable = 610,  // SharedHashTab::tabMutex ("Shared Hash Table")
  RankCacheObj = 620,         // CacheObj::objMutex, named by the object's class
  RankBRLockPool = 625,       // the slot pool's mutex ("BRLock class mutex")
  RankIAllocMgr = 627,        // IAllocMgr::mutex ("Inode Allocation Manager")
  RankFSDirtyList = 628,      // BufferDirtyList::dirtyListMutex ("FSDirtyListMutex")
  RankInodePrefetch = 629,    // "InodePrefetchMutex"
  RankRevokeTable = 630,      // RevokeTab::revokeMutexP ("Revoke Table")
  RankTokenServer = 640,      // TokenServer::tMutex ("aTokenMutex")
  RankTokenClass = 650,       // TokenClass::classMutex ("aTokenClassMutex")
  RankGlobalClassTable = 660, // GlobalClassTableMutex ("aGlobalClassTableMutex")
  RankPointerArray = 670,     // PointerArrayAllocator::mutex
  // Leaves of the file layer that the token and revoke paths reach: the
  // revoke queues of a holding node and the table of expected answers
  // (openfile/RevokeWorkQueue.h, openfile/RecLock.cpp; never held while a
  // revoke is handled), and the file cache's shares that a token server
  // sets (openfile/FileCacheShare.cpp).
  RankBRLRevoke = 680,        // a revoke queue's mutex ("BRL revoke")
  RankBRLExpected = 685,      // the expected answers ("BRL revoke")
  RankFSGlobal = 690,         // GlobalFS::mutex ("FS global")
  // An open instance's mutex: only its idle condition is waited on inside.
  RankOpenInstance = 695,     // OpenInstance::mutex ("OpenInstance mutex")

  // ---- 700: cluster management. No mutex of this band is held across a
  // send to another node, except where a function says so. The UID domains'
  // SX locks (cfgmgr/cluster/UIDDomain.h) come after all of them.
  //
  // ClusterConfiguration::SGTableMutex: the table of clusters and of file
  // systems, the remote clusters' use counts and their contact lists.
  RankClusterTable = 710,
  // gpdMutex: the group state and its protocol driver, and the lease state.
  RankGpd = 720,
  // GroupLeader::paxosThMutex, then diskPaxosMutex: the disk election, its
  // challenge thread and the set of Paxos disks; then this node's ballot
  // file. The disk election takes gpdMutex only when it holds neither.
  RankPaxosTh = 730,
  RankDiskPaxos = 731,
  RankPxFileIO = 732,
  // GroupLeader::mutex: the election's ballots, taken briefly.
  RankGroupLeader = 740,
  // ccMutex: the node table and the configuration manager.
  RankCc = 760,
  // mgrMutex: the file-system manager table.
  RankMgr = 770,
  // Node communication (classes/zvcomm/CommLocks.h), taken inside the
  // cluster's mutexes above: zvcNodeFailed marks a connection broken with
  // gpdMutex and ccMutex held. The transport: the connection table, a
  // connection, the receiver, its socket; a receive worker, then the pool
  // (an idle worker takes the pool's inside its own); the pending-message
  // table, then a message record. Then a cluster's security mutex
  // (secMutex: the cipher list and the TLS context), which the receiver
  // takes to open a session while it holds its own mutex: a thread that
  // holds it takes no cluster or transport mutex. Inside it the TLS
  // library's load; the authentication mutex last.
  RankTcpConnTab = 773,       // TcpConnTab::tabMutex ("TcpConnTab")
  RankTcpConn = 774,          // TcpConn::connMutex ("TcpConn")
  RankTcpReceiver = 776,      // TcpConnReceiver::rcvMutex ("TcpReceiver")
  RankTcpSocket = 777,        // TcpConnReceiver::sockMutex ("TCP Socket")
  RankRcvWorker = 778,        // RcvWorker::workerMutex ("RcvWorker")
  RankRcvPool = 779,          // RcvPool::poolMutex ("RcvPool")
  RankPendMsgTab = 780,       // PendMsgTab::tabMutex ("PendMsgTab")
  RankMsgRecord = 781,        // MsgRecord::mutex ("MsgRecord")
  RankSec = 782,              // ClusterSecurity::secMutex ("Security configuration mutex")
  RankSecLibrary = 783,       // SecurityImp::secMutex ("Security library mutex")
  RankAuth = 784,             // authMutexStorage ("AuthMutex")
  // ClusterConfiguration::bchMutex: the broken-connection scans and the
  // probe threads' state. Nothing is taken inside it; the transport takes it
  // inside a connection's mutex, reporting a broken connection
  // (ConnectionBroke).
  RankBch = 786,
  // The lease thread's wake-up time.
  RankLeaseWork = 788,
  // The pinger's table of outstanding echoes.
  RankPinger = 790,
  // keyListMutex: the key lists, read by the receiver thread.
  RankKeyList = 795,

  // ---- 800: disks. The tarvel and unfence commands' mutexes and the list
  // of open disks are each taken with no other mutex of this band. A disk's
  // scheduler mutex is held for bookkeeping only, never across a transfer, a
  // lease check or a failure report; the descriptor read of its recovery
  // after an EIO comes inside it.
  RankDiskTarvel = 810,   // "Tarvel command mutex"
  RankDiskUnfence = 815,  // the unfence command, once per daemon
  RankDiskList = 820,     // "Disk open count"
  RankDiskSched = 830,    // DiskSched::mutex ("Disk scheduling")
  RankDiskEioDesc = 840,  // "EioErr Disk Desc I/O mutex"

  // ---- 900: network shared disks. The configuration lock (a flag taken
  // under the configuration's mutex), then the server's mutex; the client's
  // list of disks and its state each alone. The writers of the hints file
  // take turns under a leaf of their own.
  RankNsdConfig = 910,  // NsdDiskConfig::nsdConfigMutex
  RankNsdServer = 920,  // NsdServerState::mutex
  RankNsdClient = 930,  // the list of client disks
  RankNsdState = 940,   // the client's state
  RankNsdHints = 950,   // the hints file's writers (nsd/FindLocal.cpp)

  // ---- 950 to 989: the services every layer uses, each taken under any
  // band above. The performance counters' chains, a multi-threaded job's
  // bookkeeping (its workers run with it released), the mailboxes' queues,
  // then their free lists (a handler gives a mailbox back from inside the
  // queue's mutex); the storage pools: a subpool, then a pool's
  // reduction and its lists, then the region allocator it grows from (a
  // pool's reclaim runs with the pool released).
  RankPerfMonTable = 952,     // PerfMonTable::tMutex
  RankMBPerfMonTable = 953,   // MBPerfMonTable::tMutex
  RankMultiThreadWork = 955,  // MultiThreadWork::mutex ("MultiThreadWork")
  RankMailboxQueue = 957,     // Mailbox queueMutex ("Mailbox queue")
  RankMailboxFree = 958,      // Mailbox freeListMutex ("Free mailbox")
  RankStorageSubpool = 960,   // StorageSubpool::mutex
  RankReduceStorage = 962,    // StoragePool::reduceStorageMutex
  RankStoragePool = 964,      // StoragePool::poolMutex ("StoragePool")
  RankPoolAllocator = 966,    // BaseStoragePoolAllocator::mutex
  // Leaves of the layers above, std::mutex (RankedStdMutex) where they
  // serve before the shared segment or outside the thread system: node
  // communication's refusal summaries (their flush, then the table of
  // causes), a node's extra addresses and the kept receive buffers; the file
  // systems' kept inode-file objects; a configuration text; the start-up's
  // gate to the ready step.
  RankMsgRefusalFlush = 970,  // the refusal summaries' flush (classes/zvcomm/MsgTable.cpp)
  RankMsgRefusals = 971,      // the table of refusal causes (classes/zvcomm/MsgTable.cpp)
  RankNodeXAddrs = 972,       // every node's extra addresses (classes/zvcomm/NodeDirectory.cpp)
  RankRcvBuffers = 973,       // the kept receive buffers (classes/zvcomm/RcvMsg.cpp)
  RankKeptFileSystems = 974,  // the kept FileSystem objects (inode/FileSystem.cpp)
  RankLiveText = 976,         // a LiveText's value (tasking/config/LiveValue.h)
  RankReadyGate = 978,        // the join before the ready step (vlexd/Startup.cpp)
  // The kernel side's leaves: the mailboxes' event words and the VFS call
  // statistics, each taken on a serving thread under any of the above.
  RankKxEventWords = 980,     // kernext/KernelMailbox.cpp
  RankKxVfsStats = 981,       // kernext/kxTraceCalls.cpp

  // ---- Last: the 64-bit access mutex (inode/FileMetadata.h),
  // held around each read or write of a 64-bit value or a time pair, in
  // both processes, under any of the above.
  RankAtomicVar = 990,  // AVP ("Atomic variable mutex")
  // The base classes' leaves (classes/basic), each taken under any of the
  // above with nothing inside it: a disk UID's sequence number, the shared
  // source of random numbers and the tick clock's count of wraps.
  RankDiskUID = 994,        // DiskUID::UIDLock
  RankRandomInteger = 996,  // RandomInteger::randMutex
  RankTickTime = 998,       // TickTime::classMutex
};

// The module's blocking mutexes (cxiBlockingMutexInitRanked), ordered among
// themselves and checked apart from the ranks above: the record list alone;
// a per-open record before an OpenFile's mutex; the mounts before the
// segment; a node's hash lock, its mutex, then the NFS lock; the segment
// before the shared-memory regions; the mmap bits only with a node's own
// state.
enum KxLockRank : int {
  RankKxVinfoList = 5,       // VinfoListLock (class 20): the list of per-open records
  RankKxVinfo = 10,          // a per-open record's mutex (class 4)
  RankKxMounts = 20,         // vorle_mounts_lock (class 8)
  RankKxNodeHash = 30,       // a node hash lock entry (class 13)
  RankKxNode = 40,           // a node's mutex (class 5)
  RankKxNfs = 50,            // vorle_nfs_lock (class 7)
  RankKxSegment = 60,        // SegmentLock (class 9)
  RankKxSharedMemory = 70,   // SharedMemoryLock (class 12)
  RankKxMmap = 80,           // MmapLockWord (class 14)
};
