#pragma once
// The sections of the daemon's internal state dump. Each layer that owns
// state registers its sections at start-up; the dump command walks them in
// the order of DumpSectionOrder, whatever the order of registration.

#include <cstdint>

// A section's place in the full dump. The numbers leave room between
// neighbours; two sections never share one.
enum DumpSectionOrder : uint16_t {
  DumpOrderVersion = 10,
  DumpOrderWaiters = 20,
  DumpOrderQuorumState = 30,
  DumpOrderThreadAll = 40,
  DumpOrderThreads = 50,
  DumpOrderThreadStacks = 60,
  DumpOrderThreadStats = 70,
  DumpOrderMutexAll = 80,
  DumpOrderMutex = 90,
  DumpOrderCondvar = 100,
  DumpOrderConfig = 110,
  DumpOrderZvcomm = 120,
  DumpOrderCfgmgr = 130,
  DumpOrderSgmgr = 140,
  DumpOrderStripe = 150,
  DumpOrderDisk = 160,
  DumpOrderNsd = 170,
  DumpOrderFsck = 180,
  DumpOrderIOCounters = 190,
  DumpOrderVfsstats = 200,
  DumpOrderMailboxes = 210,
  DumpOrderRes = 220,
  DumpOrderSxlock = 230,
  DumpOrderMalloc = 240,
  DumpOrderPerfmon = 250,
  DumpOrderReclock = 253,
  DumpOrderBrt = 254,
  DumpOrderLock = 255,
  DumpOrderLog = 256,
  DumpOrderPgalloc = 257,
  DumpOrderTmstats = 258,
  DumpOrderTokenmgr = 259,
  DumpOrderTokenmgrWord = 260,
  DumpOrderDomains = 261,
  DumpOrderLstat = 262,
  DumpOrderLLFile = 263,
  DumpOrderIAlloc = 264,
  DumpOrderIndBlocks = 265,
  DumpOrderAlloc = 266,
  DumpOrderAllocClient = 267,
  DumpOrderDealloc = 268,
  DumpOrderBuffers = 269,
  DumpOrderDACspy = 270,
  DumpOrderInodePref = 271,
  DumpOrderAllocMgr = 275,
  DumpOrderFilocks = 600,
};

// How a section's words select it.
enum DumpMatch : uint8_t {
  DumpMatchWhole,   // the word equals one of the section's words
  DumpMatchPrefix,  // the word begins with one of them
};

// What a section's routine is told.
struct DumpRequest {
  const char* word;  // the word that selected it; null in the full dump
  void* signalContext;
  bool safer;
  bool dmapiDetail;
};

struct DumpSection {
  DumpSectionOrder order;
  const char* words[4];   // null-terminated when fewer than four
  DumpMatch match;
  const char* header;     // header word in the full dump; null: not in it
  bool printHeader;       // false: in the full dump without a header line
  bool banner;            // prints the statistics banner first
  void (*print)(const DumpRequest& request);
  // False for a section that allocates or locks: the dump of a fatal
  // signal leaves it out.
  bool signalSafe;
};

// false when the table is full or the order is taken.
bool registerDumpSection(const DumpSection& section);
// The sections in dump order; *count is set.
const DumpSection* dumpSections(int* count);
