// The token manager's dumps and the "tokenmgr" command of the console.

#include <cstdio>
#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "lockmgr/ObjTypes.h"
#include "classes/basic/HiResTime.h"
#include "stripe/StripeGroup.h"
#include "tm/PointerArrayAllocator.h"
#include "tm/RevokeReq.h"
#include "tm/TokenClass.h"
#include "tm/TokenMemory.h"
#include "tm/TokenServer.h"

// A dump without locks reads the statistics as they stand while requests
// count them.
#define UNLOCKED_READS __attribute__((no_sanitize("thread")))

namespace {

void NodeIdToString(int16_t id, char* buf, int len) {
  if (id == -1)
    snprintf(buf, len, "none");
  else
    snprintf(buf, len, "<%d>", id);
}

// Every domain in its slot, in slot order.
template <class Fn>
void forEachDomain(Fn fn) {
  if (TokenClassTable == nullptr) return;
  const int used = __atomic_load_n(&TokenClassTableUsed, __ATOMIC_ACQUIRE);
  for (int i = 0; i < used; i++)
    if (TokenClass* tc = __atomic_load_n(&TokenClassTable[i].tc, __ATOMIC_ACQUIRE)) fn(tc);
}

// The domain id that follows "tokenmgr " in a dump word, when there is one.
bool selectedDomain(const char* selector, DiskUID* id) {
  static constexpr char Prefix[] = "tokenmgr ";
  if (selector == nullptr || strncmp(selector, Prefix, sizeof Prefix - 1) != 0) return false;
  int err = 0;
  *id = DiskUID::parse(selector + sizeof Prefix - 1, &err);
  return err == 0;
}

// A statistic counted by threads that hold other locks or none: read
// relaxed, a dump needs no ordering with the counting.
template <class T>
T stat(const T& c) {
  return __atomic_load_n(&c, __ATOMIC_RELAXED);
}

}  // namespace

UNLOCKED_READS void TokenClass::tcDumpStats() {
  char id[32] = "";
  domainId.asString(id, sizeof id);
  char srv[16];
  NodeIdToString(server, srv, sizeof srv);
  // The cluster-qualified name lives as long as the stripe group; the
  // local device name goes when an unmount ends the file system's use,
  // which may run during the dump.
  const char* name = sg == nullptr || tcRecoveryState == tcDisabled ? "not used"
                     : sg->fullNameP != nullptr                    ? sg->fullNameP
                                                                   : sg->nameP;
  dprintf("\n  Domain: %s id: %s, server: %s tcPctMaxFilesToCache %d tcRecoveryState %d this 0x%lX "
          "tcServerChangeCounter %d\n",
          name, id, srv, tcPctMaxFilesToCache, tcRecoveryState,
          reinterpret_cast<unsigned long>(this), tcServerChangeCounter);
  dprintf("    acquires %llu revokes %llu nTellServers %llu nTokens %u ServerRanges %u "
          "ClientRanges %u\n",
          static_cast<unsigned long long>(stat(acquires)),
          static_cast<unsigned long long>(stat(revokes)),
          static_cast<unsigned long long>(stat(nTellServers)), stat(nTokens), stat(ServerRanges),
          stat(ClientRanges));
  dprintf("    ClientReclaims %llu ServerReclaims %llu requests %llu tryFastTrack %llu "
          "gotFastTrack %llu\n",
          static_cast<unsigned long long>(stat(ClientReclaims)),
          static_cast<unsigned long long>(stat(ServerReclaims)),
          static_cast<unsigned long long>(stat(totalRequests)),
          static_cast<unsigned long long>(stat(tryFastTrack)),
          static_cast<unsigned long long>(stat(gotFastTrack)));
  for (int t = 2; t <= 7; t++)
    dprintf("    %-8s hits %u prefetches %u revokes before use %u\n", objTypeName(t),
            stat(typeHits[t]), stat(typePrefetches[t]), stat(typeRevokesBeforeUse[t]));
  dprintf("    total hits %llu total prefetches %llu\n",
          static_cast<unsigned long long>(stat(totalHits)),
          static_cast<unsigned long long>(stat(totalPrefetches)));
  for (int e = 0; e < OptEntries; e++) {
    if (stat(entryUsed[e]) == 0) continue;
    char entry[32];
    optEntryName(e, entry, sizeof entry);
    dprintf("    %-20s used %u items cached %u\n", entry, stat(entryUsed[e]),
            stat(entryItemsCached[e]));
  }
  // The nodes whose file-cache share a change has reached.
  for (int n = 0; n < TmMaxNodes; n++) {
    const TcNodeStats& s = nodeStats[n];
    if (stat(s.cliMaxFilesToCache) == 100 && stat(s.StealCount) == 0) continue;
    dprintf("    node <%d> ReqCount %d StealCount %d cliMaxFilesToCache %d\n", n, stat(s.ReqCount),
            stat(s.StealCount), stat(s.cliMaxFilesToCache));
  }
}

void TokenClass::tcDump(bool withLocks) {
  if (withLocks) tcLock();
  tcDumpStats();
  dprintf("    tcLockNest %d tcRecoveryState %d tcFlags 0x%X\n", tcLockNest, tcRecoveryState,
          __atomic_load_n(&tcFlags, __ATOMIC_RELAXED));
  dprintf("    revoke list 0x%lX\n", reinterpret_cast<unsigned long>(revokeList));
  // The list changes under the class lock: walked only with it.
  if (withLocks && revokeList != nullptr) {
    dprintf("    revokeReq list:\n");
    static_cast<const RevokeReq*>(revokeList)->dprintList();
  }
  dprintf("    recovering nodes:");
  for (int n = 0; n < TmMaxNodes; n++)
    if (recoveringNodes[n]) dprintf(" <%d>", n);
  dprintf("\n    recovery queue:\n");
  // A queue's elements are freed as they are taken out: even the dump
  // without locks walks each queue under the lock that guards it, held only
  // around queue operations.
  tcLock();
  recoveryQueue.dprintq();
  tcUnlock();
  dprintf("    transition wait queues:\n");
  {
    ThMutexHolder h(&GlobalClassTableMutex);
    for (int i = 0; i < TmWaitQueues; i++) {
      if (waitQueues[i].empty()) continue;
      dprintf("     [%d]\n", i);
      waitQueues[i].dprintq();
    }
  }
  if (hashTable != nullptr) {
    dprintf("    tokens (%u buckets):\n", hashTable->count);
    for (uint32_t b = 0; b < hashTable->count; b++) {
      for (Token* t = hashTable->thtBucketsPP[b]; t != nullptr;) {
        if (!withLocks) {
          t->tPrint();
          t = t->next;
          continue;
        }
        // A tMutex comes before the class lock: the hold keeps the token
        // in its bucket while the class lock is let go.
        t->tHold();
        tcUnlock();
        t->tLock();
        t->tPrint();
        t->tUnlock();
        tcLock();
        Token* next = t->next;
        t->tRelease(this);
        t = next;
      }
    }
  }
  if (withLocks) tcUnlock();
}

void tmDump(bool withLocks, const char* selector) {
  dprintf(withLocks ? "Token Manager: with locks\n" : "Token Manager: without locks\n");
  dprintf("  global wait queue:\n");
  {
    ThMutexHolder h(&GlobalClassTableMutex);
    GlobalWaitQueue.dprintq();
  }
  PAA.paaDump();
  DiskUID only;
  const bool one = selectedDomain(selector, &only);
  forEachDomain([&](TokenClass* tc) {
    if (!one || tc->domainId == only) tc->tcDump(withLocks);
  });
}

void tmDomains() {
  forEachDomain([](TokenClass* tc) { tc->tcDumpStats(); });
}

void tmDumpStats(bool header) {
  static HiResTime first;
  static HiResTime previous;
  static uint64_t previousRequests = 0;
  const HiResTime now = HiResTime::now();
  const bool firstCall = first.seconds == 0 && first.nanoseconds == 0;
  if (firstCall) first = now;
  uint64_t tokens = 0, ranges = 0, requests = 0;
  forEachDomain([&](TokenClass* tc) {
    if (tc->tcRecoveryState == tcDisabled || tc->server != tc->getnodeid()) return;
    tokens += stat(tc->nTokens);
    ranges += stat(tc->ServerRanges);
    requests += stat(tc->totalRequests);
  });
  double rate = 0;
  if (!firstCall) {
    const double secs = double(now) - double(previous);
    if (secs > 0) rate = double(requests - previousRequests) / secs;
  }
  previous = now;
  previousRequests = requests;
  const double since = double(now) - double(first);
  const int whole = static_cast<int>(since);
  if (header)
    dprintf("%9s %9s %9s %9s %10s\n", "time", "nTokens", "nRanges", "nRequests", "req/sec");
  dprintf("%5d.%03d %9llu %9llu %9llu %10.4f\n", whole,
          static_cast<int>((since - whole) * 1000), static_cast<unsigned long long>(tokens),
          static_cast<unsigned long long>(ranges), static_cast<unsigned long long>(requests), rate);
}

void DoTokenMgrCmd(const char* text) {
  if (text == nullptr) text = "";
  if (strncmp(text, "reclaim", 7) == 0) return tokenMgrReclaimCmd(text + 7, 0);
  if (strncmp(text, "client", 6) == 0) return tokenMgrReclaimCmd(text + 6, 1);
  if (strncmp(text, "migrate", 7) == 0) {
    dprintf("vlexadm tokenmgr migrate not implemented.\n");
    return;
  }
  while (*text == ' ' || *text == '\t') text++;
  if (*text != '\0')
    dprintf("Unknown tokenmgr option %s\n", text);
  else
    dprintf("A tokenmgr option is required\n");
}
