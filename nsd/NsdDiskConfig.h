#pragma once
// The NSD configuration: one entry per network shared disk (its name, NSD
// id, primary and backup server, cluster, local device type and, once found,
// the local device path), loaded at daemon start from "qecommon getNsdData",
// re-read on request and extended with the NSDs that other clusters send.
//
// NSD information record, the packed form of one entry sent to nodes of
// other clusters (records are concatenated; integers in the sender's order):
//   0       u32      record length, padding included: S + 4 - S mod 4, where
//                    S = 12 + 8n + L + 1 (1 to 4 bytes follow the text's NUL)
//   4       u32      L, the length of the text without its NUL
//   8       u32      8n, the length of the server block (n servers)
//   12      8n       per server: u32 entry length 8, u32 IPv4 address in
//                    network order (0xFFFFFFFF for a node not known)
//   12+8n   L+1      "%s:%s:%s": name, 16-digit NSD id, device type, NUL
//   ...              padding to the record length
//
// Lock order: the NSD band of tasking/sync/LockRanks.h. nsdConfigMutex is
// held only for short flag and open-phase updates. Holds on server disks
// come after the configuration lock too: nothing waits for the lock while it
// holds a server disk, and nothing waits for a server disk's holds while it
// has the lock.

#include <atomic>
#include <cstdint>
#include <vector>

#include "classes/basic/Errno.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/NodeChar.h"
#include "disk/Disk.h"
#include "nsd/NsdId.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/LockRanks.h"

class NodeDirectory;
struct LocalDisk;

constexpr int NSD_MAX_SERVERS = 2;
constexpr int NSD_DEVTYPE_LEN = 12;   // at most 11 characters and the NUL
constexpr int NSD_LINE_MAX = 1023;    // longest getNsdData line
constexpr int NSD_INFO_HDR_LEN = 12;  // the three header words of a record

class NsdDiskConfig {
 public:
  // *errP: 0, 12 when the name cannot be copied, or the error of
  // NodeAddr::parse for a server; an entry with an error is discarded.
  // devName is not kept.
  NsdDiskConfig(const char* name, NsdId id, NodeDirectory* cluster, const char* serverList,
                const char* devType, const char* devName, Errno* errP);
  ~NsdDiskConfig();
  NsdDiskConfig(const NsdDiskConfig&) = delete;
  NsdDiskConfig& operator=(const NsdDiskConfig&) = delete;

  static void classInit();
  static void classTerm();

  // An entry lives while it is held: the table holds each of its entries,
  // and every user outside the configuration lock (a client disk, a server
  // disk, a lookup's caller) holds the entry it uses. The last release
  // destroys it, so a re-read that drops an entry in use leaves it to its
  // users.
  void hold() { refs.fetch_add(1, std::memory_order_relaxed); }
  static void release(NsdDiskConfig* e);
  static void acquireConfigLock();
  static void releaseConfigLock();

  // Runs "qecommon getNsdData" and builds a fresh list (in output order).
  static Errno loadConfig(NsdDiskConfig** headP);
  // The same from lines already read (the script's output); exitStatus is
  // the script's, which fails the whole load when not 0.
  static Errno parseConfig(FILE* in, NsdDiskConfig** headP);
  // One getNsdData line: 0 and *outP with an entry; 0 and null for a line
  // to skip; 12 without memory.
  static Errno parseLine(const char* line, NodeDirectory* cluster, NsdDiskConfig** outP);
  // At daemon start: *serverP set when this node serves any entry.
  static Errno readConfig(bool* serverP);
  static Errno reReadConfig();
  static Errno mergeConfig(NodeDirectory* cluster, NsdDiskConfig* list);
  // NSD information records from a node of another cluster: nc says how
  // the sender writes its integers. A record whose lengths do not fit the
  // buffer or each other is refused (22) and ends the walk; what was read
  // before it is still merged.
  static Errno mergeRemoteNsdConfig(NodeDirectory* cluster, const NodeChar& nc, const char* buf,
                                    uint32_t len);
  static void changeAddr(NodeDirectory* cluster, NodeAddr oldAddr, NodeAddr newAddr);

  // The record of this entry at buf (room bytes); *lenP its length, or 0
  // and 7 when it does not fit.
  Errno packNsdInfoForRpc(char* buf, uint32_t room, uint32_t* lenP) const;
  static uint32_t nsdInfoRecordLen(int nServers, uint32_t textLen);

  bool isThisNodeAServer(NodeAddr node) const;
  // The first up server after this node in the list, or -1.
  NodeAddr findNextServer() const;
  // This node's own address in the entry's cluster (-1 outside the local one).
  NodeAddr myAddr() const;
  bool isLocalCluster() const;

  static NsdDiskConfig* nonatomicGetStartOfList() { return nsdTabHeadP; }
  static void cfgAllDump();
  void cfgDump() const;
  // "%s:%s:%s:%s": name, 16-digit id, type, and ":" plus the server's text
  // per slot (":" alone for an unused one). buf holds len bytes.
  char* tostring(char* buf, int len) const;

  // The open phase of local disk discovery and the search for this entry's
  // local device path (FindLocal.cpp).
  static void beginOpen();
  static void endOpen();
  static Errno getLocalDiskInfo();
  Errno setLocalDevName();

  char* nameP = nullptr;
  char* pDevNameP = nullptr;  // always null: the script's device name is not kept
  NsdId nsdId;
  int32_t nServers = 0;
  NodeAddr servers[NSD_MAX_SERVERS] = {NODE_NONE, NODE_NONE};
  NodeDirectory* clusterP = nullptr;
  // Set once, by the first thread to find the device; read by dumps and
  // by client and server threads without the configuration lock.
  std::atomic<char*> localDevNameP{nullptr};
  NsdDiskConfig* nextP = nullptr;
  char ldevType[NSD_DEVTYPE_LEN] = {};
  FT fenceType = FT_DLEASE;
  std::atomic<int> refs{1};  // its creator's hold, the table's once linked

  // Class state, under nsdConfigMutex.
  static NsdDiskConfig* nsdTabHeadP;
  static bool configLocked;
  static bool startingServer;
  static RankedMutex<RankNsdConfig> nsdConfigMutex;
  static ThCond nsdConfigCond;
  static int nBegin;
  static LocalDisk* ldisksP;
  static bool ldisksValid;
  static bool ldisksScanning;  // a thread runs the phase's discovery
};

// The first entry of that cluster with that name, held for the caller
// (NsdDiskConfig::release); null when none.
NsdDiskConfig* nsdLookup(NodeDirectory* cluster, const char* name);
// The same with the configuration lock held, not held: valid while the lock is.
NsdDiskConfig* nsdLookupM(NodeDirectory* cluster, const char* name);

// What a re-read does to the table, found before anything changes: the
// entries whose server disks this node must add or remove. Entries are
// those of the table after the re-read.
struct NsdReconcile {
  std::vector<NsdDiskConfig*> addServer;     // this node became a server
  std::vector<NsdDiskConfig*> removeServer;  // this node stopped serving (or stale)
  std::vector<NsdDiskConfig*> stale;         // unlinked; released once removed
  std::vector<NsdDiskConfig*> appended;      // new entries, at the tail
  bool served = false;                       // some entry is served here
};
// Configuration lock held: merges the new list into the table (server lists
// replaced, stale local entries unlinked, new ones appended; NSD ids never
// change). The new list is consumed.
void nsdReconcileM(NsdDiskConfig* newList, NsdReconcile* out);

// The first index of list whose node is up in cluster, or -1.
int chooseNsdServer(NodeDirectory* cluster, const NodeAddr* list, int count);
