// The token manager's start-up: its subpools, the pointer-array allocator,
// the class table, the request tables, service 13 and its dumps.

#include <cstring>
#include <new>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/DumpSections.h"
#include "classes/basic/SegmentBase.h"
#include "classes/zvcomm/MsgTable.h"
#include "lockmgr/BRSubpools.h"
#include "lockmgr/BRTree.h"
#include "lockmgr/HolderBitmap.h"
#include "pagemgr/StoragePool.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/segment/Shared.h"
#include "tm/CacheSizeChange.h"
#include "tm/NewHomeStats.h"
#include "tm/PointerArrayAllocator.h"
#include "tm/QueryRequest.h"
#include "tm/TokenMemory.h"
#include "tm/RevokeReq.h"
#include "tm/TellRequest.h"
#include "tm/TmSubpools.h"
#include "tm/TokenClass.h"
#include "tm/TokenClient.h"
#include "tm/TokenServer.h"
#include "tm/TokenTransfer.h"

namespace {

// The service's message table; a type without a handler is answered 95 by
// the node-communication layer.
constinit ZvcMsgTable<TM_NTYPES> TmMsgHandlers = zvcMsgTable<TM_NTYPES>({
    ZVC_MSG(tmMsgTellServer, tmHandleTellServer, 0),
    ZVC_MSG(tmMsgRevoke, tmHandleRevoke, 0),
    ZVC_MSG(tmMsgQueryServer, tmHandleQuery, 0),
    ZVC_MSG(tmMsgCleanup, tmHandleCleanup, 0),
    ZVC_MSG(tmMsgMultiTellServer, tmHandleTellServerMulti, 0),
    ZVC_MSG(tmMsgChangeCacheSize, tmHandleChangeCacheSize, 0),
});

// The subpools live as long as the daemon.
struct Subpools {
  // Client trees and nodes are carved from the shared pool; the other subpools draw on the token
  // pool.
  StorageSubpool clientTree, clientNode, superToken, serverTree, serverNode, bitmap, list,
      tmClientNode;
};
Subpools subpools;
// Static, because brSubpools keeps its address beyond initSubpools.
std::atomic<uint32_t> treeNodes{0};

void initSubpools() {
  StoragePool* shared = storagePool(SharedPoolId);
  StoragePool* token = storagePool(TokenPoolId);
  Subpools& s = subpools;
  s.clientTree.spInit(sizeof(BRTree), "Client BRTree", shared, muTmClientRanges);
  s.clientNode.spInit(sizeof(BRTreeNode), "Client BRTreeNode", shared, muTmClientRanges);
  s.superToken.spInit(sizeof(SuperToken), "SuperToken", token, muTmTokenSubpool);
  s.serverTree.spInit(sizeof(BRTree), "Server BRTree", token, muTmByteRanges);
  s.serverNode.spInit(sizeof(BRTreeNode), "Server BRTreeNode", token, muTmByteRanges);
  s.bitmap.spInit(sizeof(HolderBitmap), "HolderBitmap", token, muTmBitmapSubpool);
  s.list.spInit(sizeof(HolderList), "HolderList", token, muTmBitmapSubpool);
  s.tmClientNode.spInit(sizeof(ClientNode), "ClientNode", token, muTmTokenSubpool);
  // Initialisers go by position, with list ahead of bitmap, unlike the declaration order. The
  // subpool pointers share one type, so a swap would still compile but hand out blocks sized for
  // another type.
  brSubpools = BRSubpools{&s.list,       &s.bitmap,     &s.clientTree, &s.clientNode,
                          &s.serverTree, &s.serverNode, &treeNodes};
  tmSubpools = TmSubpools{&s.superToken, &s.tmClientNode};
}

void dumpTokenMgr(const DumpRequest& r) { tmDump(r.safer, r.word); }
void dumpDomains(const DumpRequest&) {
  dprintf("\n===== dump %s =====\n", "domains");
  tmDomains();
}
// Passes false only for the exact word "tmstats"; a longer word admitted by the prefix match, or a
// null one, passes true. Null is tested first because strcmp needs a string.
void dumpTmStats(const DumpRequest& r) { tmDumpStats(r.word == nullptr || strcmp(r.word, "tmstats") != 0); }

// Two rows lead to dumpTokenMgr: the bare word, matched whole, and the word followed by a space,
// matched as a prefix so that an argument can follow. A word like "tokenmgrx" fits neither.
const DumpSection tmSections[] = {
    {DumpOrderTmstats, {"tmstats"}, DumpMatchPrefix, "tmstats", true, false, dumpTmStats, false},
    {DumpOrderTokenmgr, {"tokenmgr"}, DumpMatchWhole, "tokenmgr", true, false, dumpTokenMgr,
     false},
    {DumpOrderTokenmgrWord, {"tokenmgr "}, DumpMatchPrefix, nullptr, true, false, dumpTokenMgr,
     false},
    {DumpOrderDomains, {"domain"}, DumpMatchPrefix, nullptr, true, false, dumpDomains, false},
};

}  // namespace

// Runs the steps in dependency order and returns the first error, leaving the completed steps in
// place.
Errno TMInit() {
  initSubpools();
  PAA.paaInit(CnlMaxOrder);
  // Zero before the table exists, so a scan bounded by this count, like the one in holdServedSlot,
  // visits no slot.
  TokenClassTableUsed = 0;
  GlobalClassTableMutex.init(MutexNameGlobalClassTable);
  // The condition is tied to the mutex, hence initialised after it.
  GlobalClassTableCond.init(&GlobalClassTableMutex, CondvarNameGlobalClassTable);
  InitOptReqTab();
  GlobalWaitQueue = tmMsgQueue_t{};
  tokenClientInstall();
  installNewHomeStats();
  // Once registered, the handlers can be called, so the subpools, request table, wait queue and
  // client hooks are set up beforehand.
  if (Errno rc = zvcRegisterService(TM_SERVICE, TM_VERSION, TmMsgHandlers)) return rc;
  // The nothrow form yields null on failure, which the check below turns into E_NOMEM instead of
  // an exception.
  TokenClassTable = new (std::nothrow) TcClassSlot[TmClassTableSlots];
  if (TokenClassTable == nullptr) return E_NOMEM;
  // Without a shared segment the table is simply not published there; start-up continues.
  if (Shared* seg = SharedSegmentBase) {
    seg->tmClassTableP = TokenClassTable;
    seg->tmClassTableUsed = 0;
  }
  for (const DumpSection& s : tmSections) registerDumpSection(s);
  // Between nodes a pool over its hard limit asks for a reclaim of token
  // memory first.
  if (cfgValues.clusterType != CLUSTER_SINGLE)
    setStorageReclaimHook([](int level, unsigned) { ReclaimIfNeeded(level, 0); });
  // Started last, with the class table and any reclaim hook in place; its result becomes that of
  // the whole start-up.
  return startStorageMonitor();
}
