// The dumps of the shared hash tables, their cached objects and lock
// objects. A bucket is walked under its table's mutex, so that its chain
// holds still; the objects' own fields are read as they stand (their
// mutexes may be held for long), and the race checker is told so.

#include <strings.h>

#include <cstdio>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "lockmgr/BRTree.h"
#include "lockmgr/LkObj.h"
#include "lockmgr/RevokeTabCalls.h"
#include "lockmgr/SharedHashTab.h"
#include "tasking/threads/Thread.h"

// The attribute covers only the body of the function that carries it. What that function calls is
// still checked, which is why the UNLOCKED_CALLS pair below exists as well.
#define UNLOCKED_READS __attribute__((no_sanitize("thread")))

// The reads of the routines an entry's dump calls (token counts and text,
// tree walks) are as unlocked as its own: the race checker is told so
// around the whole entry.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
// Begin and End must pair up on every path: a return between them would leave the thread's later
// reads ignored too. dumpEntry therefore has a single way out.
#define UNLOCKED_CALLS_BEGIN() AnnotateIgnoreReadsBegin(__FILE__, __LINE__)
#define UNLOCKED_CALLS_END() AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#else
// The empty loop makes the macro one statement that takes its semicolon like a call.
#define UNLOCKED_CALLS_BEGIN() \
  do {                         \
  } while (0)
#define UNLOCKED_CALLS_END() \
  do {                       \
  } while (0)
#endif

namespace {


const char* statusName(int s) {
  return s == lkValid ? "valid" : s == lkInvalid ? "invalid" : "??";
}

UNLOCKED_READS void dumpBrObj(const BrObj* br, const char* prefix, unsigned full) {
  dprintf("%s  %s: byte-range token, addr 0x%08lX\n", prefix, objTypeName(br->ctType),
          reinterpret_cast<unsigned long>(br));
  if (!full) return;
  char tok[64];
  br->ctToString(tok, sizeof tok);
  dprintf("%s    client token %s, seqNum %lld, state %s, tree 0x%lX\n", prefix, tok,
          static_cast<long long>(br->ctSeqNum), clientTokenStateName(br->ctState),
          reinterpret_cast<unsigned long>(br->crtTreeP));
  // Without a tree the dump ends here, since the lines below read through crtTreeP.
  if (br->crtTreeP == nullptr) return;
  dprintf("%s    client tree %s ranges %d\n", prefix,
          br->ctFlags & CTF_SHARE_EXCL ? "sx" : "ro/xw", br->crtTreeP->btNumRanges);
  br->crtTreeP->btPrint();
}

// The lines every entry prints, regular or compacted.
UNLOCKED_READS void dumpLinks(const BaseCacheObj* e, const char* prefix) {
  char key[ObjKeyTextSize];
  dprintf("%sCacheObj 0x%lX key %s%s\n", prefix, reinterpret_cast<unsigned long>(e),
          objKeyToString(e->key, key, sizeof key), e->isCompacted() ? " compacted" : "");
  // The links are printed as addresses and not followed, so this needs nothing from the
  // neighbouring entries.
  dprintf("%s  list %d, lruNext 0x%lX, lruPrev 0x%lX, hashNext 0x%lX, sgP 0x%lX, traverse %d\n",
          prefix, e->listNo(), reinterpret_cast<unsigned long>(e->lruNextP),
          reinterpret_cast<unsigned long>(e->lruPrevP),
          reinterpret_cast<unsigned long>(e->hashNextP), reinterpret_cast<unsigned long>(e->sgP),
          e->traverseCount);
}

// The compaction test must come before the cast: a compacted entry is no CacheObj, and only the
// fields of BaseCacheObj may be read from it.
UNLOCKED_READS void dumpEntry(const BaseCacheObj* e, const char* prefix, unsigned full) {
  UNLOCKED_CALLS_BEGIN();
  if (e->isCompacted())
    dumpLinks(e, prefix);
  else
    static_cast<const CacheObj*>(e)->dump(prefix, full);
  UNLOCKED_CALLS_END();
}

}  // namespace

UNLOCKED_READS void LkObj::dump(const char* prefix, unsigned full) const {
  // Each text has its own buffer because the state and the flags are arguments of the same dprintf
  // and must both still stand when it formats them.
  char state[LockStateTextSize], reserve[LockStateTextSize], flags[LockStateTextSize];
  dprintf("%s  %s: status %s, eff token %s, addr 0x%08lX, cond 0x%lX (0x%lX)\n", prefix,
          objTypeName(ctType), statusName(status), lmName(effToken),
          reinterpret_cast<unsigned long>(this), reinterpret_cast<unsigned long>(&lockCond),
          reinterpret_cast<unsigned long>(lockCond.condvarEventWordP));
  // A reserve of zero means that no starved request has posted its mode. It is shown as a bare
  // "[]", whereas lockStateToString would turn zero into "[ (no locks) ]".
  if (lock_reserve != 0)
    ::lockStateToString(lock_reserve, reserve);
  else
    snprintf(reserve, sizeof reserve, "[]");
  dprintf("%s    lock state %s x %s flags %s, writer 0x%lX, hasWaiters %d\n", prefix,
          ::lockStateToString(lock_state, state), reserve, ::lockFlagsToString(lock_flags, flags),
          static_cast<unsigned long>(writer), lockCond.waitCount);
  if (revokeP != nullptr) {
    dprintf("%s    waiting revoke:\n", prefix);
    // The parked revoke is described through a hook; while none is set, only the heading above
    // appears.
    if (revokeTabCalls.dumpParked != nullptr) revokeTabCalls.dumpParked(prefix, revokeP);
  }
  if (!full) return;
  char tok[64];
  ctToString(tok, sizeof tok);
  dprintf("%s    client token %s, seqNum %lld, state %s\n", prefix, tok,
          static_cast<long long>(ctSeqNum), clientTokenStateName(ctState));
}

UNLOCKED_READS void CacheObj::dump(const char* prefix, unsigned full) const {
  dumpLinks(this, prefix);
  // holdCount goes up by one with each lock that lock_vfs_m grants. The relaxed loads only fetch a
  // value to show; they order nothing.
  dprintf("%s  cached %d, holdCount %d, tokens %d, flags 0x%02X, mutex 0x%lX (0x%08X)\n", prefix,
          cached, holdCount, countTokens(), cacheObjFlags.load(std::memory_order_relaxed),
          reinterpret_cast<unsigned long>(&objMutex),
          objMutex.lockWord.load(std::memory_order_relaxed));
  for (int i = 0; i < lkObjCount(); i++) lkObjAt(i)->dump(prefix, full);
  for (int i = 0; i < brObjCount(); i++) dumpBrObj(brObjAt(i), prefix, full);
}

// Level 0 prints the counters and free list sizes, level 1 adds compacted entries and regular ones
// that are not cached, and level 2 adds all the others, full details and the free list addresses.
// tabMutex is dropped between these stages, so the counters at the top and the entries below may
// belong to different moments.
UNLOCKED_READS void SharedHashTab::shtDump(unsigned safer, int level) {
  tabMutex.acquire();
  dprintf("\nSharedHashTab for object class %d '%s':\n", objClass, objClassName(objClass));
  dprintf("  needToken %u, nBuckets %d\n", needToken, nBuckets);
  dprintf("  regular entries: %d in use, %d free (max free %d)\n", nRegular, nFree, maxFree);
  dprintf("  compacted entries: %d in use (max %d, directories %d), %d free\n", nCompacted,
          maxCompact, maxDirCompact, nCompactFree);
  dprintf("  maxAcqSeqNo %lld\n", static_cast<long long>(maxAcqSeqNo));
  for (int l = 0; l < LruListCount; l++)
    dprintf("  LRU list %d: %d entries\n", l, lruCount[l]);
  dprintf("  regular: inserts %u created %u reused %u removes %u destroyed %u putOnFreeList %u\n",
          stats.inserts, stats.created, stats.reused, stats.removes, stats.destroyed,
          stats.putOnFree);
  dprintf("  compacted: inserts %u steals %u hits %u expands %u revokes %u madeValid %u\n",
          stats.cInserts, stats.cSteals, stats.cHits, stats.cExpands, stats.cRevokes,
          stats.cMadeValid);
  // The token types registered for the class, by their dump names.
  bool typed = false;
  // The heading goes out with the first matching type, and the newline only if there was one, so a
  // class without token types leaves no line.
  for (int t = 1; t < objTypeMax; t++) {
    if (ObjTypeClassTab[t] != objClass) continue;
    dprintf("%s %s", typed ? "" : "  token types:", objTypeName(t));
    typed = true;
  }
  if (typed) dprintf("\n");
  // The bucket count is copied while the mutex is held, because the loop below runs after its
  // release.
  const int n = nBuckets;
  tabMutex.release();
  if (level > 0) {
    // The hook is called once per token type of this class, after tabMutex has been released, so
    // this thread does not hold it during the call.
    if (revokeTabCalls.dumpTab != nullptr && needToken)
      for (int t = 1; t < objTypeMax; t++)
        if (ObjTypeClassTab[t] == objClass) revokeTabCalls.dumpTab(static_cast<uint16_t>(t));
    // The mutex is taken anew for each bucket, so other threads get in between. An entry added to
    // a bucket already walked is not shown.
    for (int b = 0; b < n; b++) {
      tabMutex.acquire();
      for (const BaseCacheObj* e = buckets[b]; e != nullptr; e = e->hashNextP) {
        // At level 1, a regular entry with cached set is skipped, while a compacted one is printed
        // whatever its other fields say.
        if (!(e->isCompacted() || !e->cached || level >= 2)) continue;
        // The safer dump reads a regular object under its mutex: its range
        // trees change under it.
        auto* o = safer && !e->isCompacted() ? const_cast<CacheObj*>(static_cast<const CacheObj*>(e)) : nullptr;
        // The order here is table mutex first, then object mutex. While this waits for a busy
        // object, whoever needs tabMutex waits too.
        if (o != nullptr) o->objMutex.acquire();
        dumpEntry(e, "    ", level >= 2);
        if (o != nullptr) o->objMutex.release();
      }
      tabMutex.release();
      // The thread gives way only after tabMutex is released, so it holds neither mutex meanwhile.
      if (safer) Thread::cede(WaitLkDumpCede, "cede during dump command");
    }
  }
  tabMutex.acquire();
  // nFree is read again under the new hold and can differ from the count printed at the top.
  dprintf("  free list: %d entries\n", nFree);
  // Free entries are chained through hashNextP, the same link the buckets use, so an entry can be
  // on only one of the two at a time.
  if (level >= 2)
    for (const BaseCacheObj* e = freeHead; e != nullptr; e = e->hashNextP)
      dprintf("    0x%lX\n", reinterpret_cast<unsigned long>(e));
  dprintf("  compacted free list: %d entries\n", nCompactFree);
  if (level >= 2)
    for (const BaseCacheObj* e = compactFreeHead; e != nullptr; e = e->hashNextP)
      dprintf("    0x%lX\n", reinterpret_cast<unsigned long>(e));
  tabMutex.release();
}

void SharedHashTab::shtDump(uint16_t oclass, unsigned safer, int level) {
  // A class without a table prints nothing, which lets the caller below loop over all classes
  // without checking.
  if (SharedHashTab* t = ofClass(oclass)) t->shtDump(safer, level);
}

// A null or empty name dumps every class from ocTest on; otherwise the name is matched without
// regard to case. An unknown name returns early, without the revoke worker line.
void SharedHashTab::shtDump(const char* name, unsigned safer, int level) {
  if (name != nullptr && name[0] != '\0') {
    int oclass = -1;
    for (int c = ocTest; c < objClassMax; c++)
      if (strcasecmp(name, ObjClassNameTab[c]) == 0) oclass = c;
    if (oclass < 0) {
      dprintf("Unknown object class '%s'\n", name);
      return;
    }
    shtDump(static_cast<uint16_t>(oclass), safer, level);
  } else {
    for (int c = ocTest; c < objClassMax; c++) shtDump(static_cast<uint16_t>(c), safer, level);
  }
  // These marks belong to no single table, so they are printed once after either path. They are
  // two separate loads and need not be from the same moment.
  dprintf("\nRevoke worker usage high mark: single obj type %d, total %d\n",
          __atomic_load_n(&revokeWorkerHighSingle, __ATOMIC_RELAXED),
          __atomic_load_n(&revokeWorkerHighTotal, __ATOMIC_RELAXED));
}

UNLOCKED_READS void ClientToken::ctPrint() const {
  dprintf("        tmClient: Mode %s State %s Type %s flags 0x%X seqNum %lld ThCond 0x%08lX\n",
          lmName(ctMode), clientTokenStateName(ctState), objTypeName(ctType), ctFlags,
          static_cast<long long>(ctSeqNum), reinterpret_cast<unsigned long>(&ctCond));
}
