#pragma once
// Module-wide words of the module core: load state, the daemon the module
// serves, node settings and the table of shared-memory records.

#include <atomic>
#include <cstdint>

#include "platform/cxi/cxiKernel.h"

namespace kext {

constexpr int MAX_MEMORY_MAPPINGS = 8;
constexpr int SYMBOL_TABLE_SIZE = 200;

extern int vlexInitState;        // 0 none, 1 tables reset, 2 facilities, 3 fully up
extern std::atomic<int> DaemonPID;      // -2: no daemon
extern std::atomic<int> VLEXSessionId;  // -1: no session, -2: ending
extern std::atomic<int> multiNode;   // root may set these at any time
extern std::atomic<int> clusterType;
extern std::atomic<uint32_t> myNodeAddr;  // NodeAddr; -1 until registered (any root caller sets it)
extern std::atomic<void*> AVP;   // the daemon's atomic-variable mutex
extern std::atomic<int> enableUIDremap;
extern std::atomic<int> LocalSGIdCounter;
extern std::atomic<int> ArchInfo[3];  // the third word is the spin limit
extern std::atomic<int> lockTableVersion;
extern int VLEXAddrSpace;
extern int CanMapSharedSeg;
extern int NeedToUnmapSharedSeg;
extern int SegmentHoldCount;

// The module's build, compared with the daemon's by the build check.
extern char buildDate[16];
extern char buildTime[32];

extern cxiMemoryMapping_t kxMapping[MAX_MEMORY_MAPPINGS];
extern int kxMappingCount;
extern cxiBlockingMutex_t SharedMemoryLock;

struct SymbolEntry {
  char name[12];  // bounded copy: no terminator at 12 characters
  void* address;
};
static_assert(sizeof(SymbolEntry) == 24);
static_assert(sizeof(((SymbolEntry*)nullptr)->name) == 12);
struct SymbolTable {
  SymbolEntry entries[SYMBOL_TABLE_SIZE];
  int32_t count;
};
extern SymbolTable Symbol_table;
void addSymbol(const char* name, void* address);

// strncpy's semantics: pads with NUL, no terminator when src is n or longer.
void cxiStrncpy(char* dst, const char* src, unsigned int n);

}  // namespace kext
