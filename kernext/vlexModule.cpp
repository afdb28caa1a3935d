// Module load, the module routine and the module-wide words.

#include "kernext/vlexModule.h"

#include <cstdio>
#include <cstring>

#include "classes/basic/Trace.h"
#include "kernext/kxAclBlock.h"
#include "kernext/kxDaemonCalls.h"
#include "kernext/kxErrorLog.h"
#include "kernext/kxGlobals.h"
#include "kernext/kxIoctl.h"
#include "kernext/kxRecLock.h"
#include "kernext/kxSharedSegment.h"
#include "kernext/orvoOps.h"
#include "kernext/kxVfsLayer.h"
#include "kernext/vfsLock.h"
#include "kernext/SegmentHold.h"
#include "kernext/vlexMount.h"
#include "kernext/vlexNode.h"
#include "platform/cxi/cxiBuildStamp.h"
#include "platform/cxi/cxiKernel.h"

namespace kext {

int vlexInitState = 0;
std::atomic<int> DaemonPID{-2};
std::atomic<int> VLEXSessionId{-1};
std::atomic<int> multiNode{1};
std::atomic<int> clusterType{1};
std::atomic<uint32_t> myNodeAddr{0xFFFFFFFFu};
std::atomic<void*> AVP{nullptr};
std::atomic<int> enableUIDremap{0};
std::atomic<int> LocalSGIdCounter{1};
std::atomic<int> ArchInfo[3] = {0, 0, 100};
std::atomic<int> lockTableVersion{0};
int VLEXAddrSpace = 0;
int CanMapSharedSeg = 0;
int NeedToUnmapSharedSeg = 0;
int SegmentHoldCount = 0;
char buildDate[16];
char buildTime[32];
cxiMemoryMapping_t kxMapping[MAX_MEMORY_MAPPINGS];
int kxMappingCount = 0;
cxiBlockingMutex_t SharedMemoryLock;
SymbolTable Symbol_table;

// Words of the module that its symbol table names from load on, for the dumps.
namespace {
int mem_pool = 0;
int moduleRecord = 0;

struct Facility {
  Errno (*init)();
  void (*term)();
};
Facility facilities[KXF_COUNT];
void (*hooks[KXH_COUNT][KX_HOOKS_PER_POINT])();

struct StaticInit {
  StaticInit() {
    Symbol_table.count = 0;
    cxiSplitBuildStamp(buildDate, sizeof buildDate, buildTime, sizeof buildTime);
  }
} staticInit;

void resetMappings() {
  for (cxiMemoryMapping_t& m : kxMapping) m = cxiMemoryMapping_t{nullptr, 0, -1, 0};
  kxMappingCount = 0;
}

void fillSymbolTable() {
  memset(&Symbol_table, 0, sizeof Symbol_table);
  addSymbol("TraceFlags", &TraceFlagsP);
  addSymbol("DaemonPID", &DaemonPID);
  addSymbol("SessionId", &VLEXSessionId);
  addSymbol("myNodeAddr", &myNodeAddr);
  addSymbol("multiNode", &multiNode);
  addSymbol("CanMapShrSeg", &CanMapSharedSeg);
  addSymbol("NeedToUnmap", &NeedToUnmapSharedSeg);
  addSymbol("SegHoldCount", &SegmentHoldCount);
  addSymbol("mount_list", &vlex_mount_list);
  addSymbol("AddrSpace", &VLEXAddrSpace);
  addSymbol("kxMapping", kxMapping);
  addSymbol("kxMappingCount", &kxMappingCount);
  addSymbol("mounts_lock", &vorle_mounts_lock);
  addSymbol("SegmentLock", &SegmentLock);
  addSymbol("nfs_lock", &vorle_nfs_lock);
  addSymbol("ArchInfo", ArchInfo);
  addSymbol("AssertedTh", &AssertedTh);
  addSymbol("mem_pool", &mem_pool);
  addSymbol("buildDate", buildDate);
  addSymbol("buildTime", buildTime);
}

Errno initFacility(KxFacility f) { return facilities[f].init ? facilities[f].init() : E_OK; }

void termFacility(KxFacility f) {
  if (facilities[f].term) facilities[f].term();
}

Errno initialise() {
  fillSymbolTable();
  vlexInitState = 0;
  resetMappings();
  vlexInitState = 1;
  for (int f = KXF_LOCKS; f < KXF_STAGE2_END; f++)
    if (Errno rc = initFacility(static_cast<KxFacility>(f))) return rc;
  vlexInitState = 2;
  if (Errno rc = initFacility(KXF_NFSWATCH)) return rc;
  if (Errno rc = cxiInitVFS(nullptr)) return rc;
  if (Errno rc = initFacility(KXF_VFS)) return rc;
  if (Errno rc = initFacility(KXF_MMAP)) return rc;
  if (Errno rc = initFacility(KXF_DIO)) return rc;
  if (Errno rc = initFacility(KXF_SWAPD)) return rc;
  cxiSetDMSHandler(kxDMSExpired);
  if (Errno rc = cxiInitDMS()) return rc;
  vlexInitState = 3;
  return E_OK;
}

Errno terminate() {
  if (VLEXSessionId.load() != -1) return E_BUSY;
  vlex_mounts_lock();
  const bool mounted = vlex_mount_list != nullptr;
  vlex_mounts_unlock();
  if (mounted) return E_BUSY;
  switch (vlexInitState) {
    case 3:
      cxiShutdownDMS();
      termFacility(KXF_SWAPD);
      termFacility(KXF_DIO);
      termFacility(KXF_MMAP);
      termFacility(KXF_VFS);
      termFacility(KXF_NFSWATCH);
      vlexInitState = 2;
      [[fallthrough]];
    case 2:
      for (int f = KXF_STAGE2_END - 1; f >= KXF_LOCKS; f--) termFacility(static_cast<KxFacility>(f));
      vlexInitState = 1;
      [[fallthrough]];
    case 1:
      // The release takes SegmentLock and SharedMemoryLock: both go after it.
      kxFreeAllSharedMemoryAny();
      cxiBlockingMutexTerm(&SharedMemoryLock);
      cxiBlockingMutexTerm(&SegmentLock);
      vlexInitState = 0;
      break;
    default:
      break;
  }
  return E_OK;
}

}  // namespace

void addSymbol(const char* name, void* address) {
  if (Symbol_table.count >= SYMBOL_TABLE_SIZE) return;
  SymbolEntry& e = Symbol_table.entries[Symbol_table.count++];
  cxiStrncpy(e.name, name, sizeof e.name);
  e.address = address;
}

void cxiStrncpy(char* dst, const char* src, unsigned int n) {
  unsigned int i = 0;
  for (; i < n && src[i]; i++) dst[i] = src[i];
  for (; i < n; i++) dst[i] = 0;
}

Errno vlex(int cmd) {
  if (cmd == 1) {
    Errno rc = initialise();
    if (rc) terminate();
    return rc;
  }
  if (cmd == 2) return terminate();
  return E_INVAL;
}

void set_orvo_operations() {
  // Slots 1 to 60 are the file-system operations; the stop request is the
  // one the layer makes on an assertion.
  reset_orvo_operations();
  orvo_ops[0] = reinterpret_cast<void*>(static_cast<OrvoOpFn>(vlex));
  orvo_ops[ORVO_OP_DAEMON_TO_DIE] = reinterpret_cast<void*>(&callDaemonToDie);
  orvoFillOperations();
}

int init_module() {
  qk_set_ioctl();
  set_orvo_operations();
  if (orvo_init() != E_OK) {
    qk_reset_ioctl();
    reset_orvo_operations();
    return -1;
  }
  kxInstallVfsLayer();
  kxSetAclBlockReader(kxBufferAclReader());
  cxiExportModuleStruct(&moduleRecord);
  return 0;
}

Errno cleanup_module() {
  Errno rc = orvo_clean();
  if (rc) return rc;
  kxSetAclBlockReader(nullptr);
  kxRemoveVfsLayer();
  qk_reset_ioctl();
  reset_orvo_operations();
  return E_OK;
}

void kxSetFacility(KxFacility f, Errno (*init)(), void (*term)()) {
  if (f < 0 || f >= KXF_COUNT) return;
  facilities[f] = {init, term};
}

Errno kxAddHook(KxHook h, void (*fn)()) {
  if (h < 0 || h >= KXH_COUNT) return E_INVAL;
  for (auto& slot : hooks[h])
    if (!slot || slot == fn) {
      slot = fn;
      return E_OK;
    }
  return E_NOSPC;
}

void kxRunHooks(KxHook h) {
  for (auto fn : hooks[h])
    if (fn) fn();
}

void kxClearHooks() {
  for (auto& point : hooks)
    for (auto& slot : point) slot = nullptr;
  for (Facility& f : facilities) f = {nullptr, nullptr};
}

namespace {

// What the operating system keeps of the files came from the daemon: it
// asks again, and is told they are gone.
void forgetFiles() {
  if (const KxVfsLayer* l = kxVfsLayer(); l && l->invalidateAllOSNode)
    l->invalidateAllOSNode(-1, INVAL_PERM | INVAL_ATTR | INVAL_DCACHE | INVAL_NEG_DCACHE);
}

}  // namespace

int orvoCleanup() {
  // The daemon is gone before anyone hears of it: a sleeper woken with 307
  // that sends again must find no daemon, not queue for a dead one. Claiming
  // the word also makes the cleanup run once.
  int pid = DaemonPID.load();
  while (pid > 0 && !DaemonPID.compare_exchange_weak(pid, -2)) {
  }
  if (pid <= 0) return 0;
  // A timer the dead daemon armed must not fire on the one started next:
  // its counts of transfers in progress stay up with nobody to lower them.
  kxStopEveryDMS();
  kxRunHooks(KXH_DAEMON_GONE);
  kxSetCommState(0);
  kxSegmentOwnerGone();
  // Told again, for what a request got meanwhile.
  forgetFiles();
  cxiUnpinDaemon(pid);
  // Its buffers went with it.
  cxiKibdUnpinProcess(pid);
  return 0;
}

void kxDaemonGone(int pid) {
  // An earlier daemon's end changes nothing. The word stays pid until the
  // cleanup claims it: a new daemon registers only after the cleanups
  // that run.
  if (pid <= 0 || DaemonPID.load() != pid) return;
  // Told before any request finds the daemon gone.
  forgetFiles();
  (void)orvoCleanup();
}

}  // namespace kext
