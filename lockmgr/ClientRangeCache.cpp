// The cached ranges of a byte-range token, without any message: the test
// whether a range is held, the tree's classification, its packed form in a
// compacted object, its release and the wait for a running acquire. Shared
// with the kernel side, which tests the ranges of its reads and writes here;
// the release and the wait are the daemon's.

#include <cstdio>

#include "classes/basic/LogAssert.h"
#include "lockmgr/BRTree.h"
#include "lockmgr/CacheObj.h"
#include "lockmgr/ClientToken.h"

int IsRangeCached(BRTree* tree, int16_t node, ByteRange range, int mode) {
  if (tree == nullptr) return 0;
  ClientCachedRangeInfo info{range.start, range.end, mode, node, 0, 0};
  // The ranges overlapping it in ascending order, from the one that holds
  // its start, while each goes on where the last ended: past a gap or a
  // mode too weak no later range covers more (the locks' hot path: no
  // traversal stack).
  const BRTreeNode probe(range.start, range.start, 0, -1, tree->btIsClient);
  BRTreeNode* n = nullptr;
  BRTreeNode* parent = nullptr;
  if (tree->btLookup(&probe, &n, &parent) == 0) return 0;
  while (n != &tree->btNil && n->btnStart <= range.end) {
    const uint64_t cursor = info.cursor;
    btnCheckClientCachedRange(n, &info, 0);
    if (info.cursor == cursor || n->btnEnd >= range.end) break;
    n = tree->btSuccessor(n);
  }
  if (info.lastEnd != 0 && info.lastEnd >= range.end) return 1;
  return info.visited > 0 && info.cursor > range.end ? 1 : 0;
}

void crtNoteUse(ClientRangeToken* crt, int mode) {
  if (mode == brRO) crt->ctFlags &= ~CTF_PREFETCHED_MODE;
  if (mode == brXW) crt->ctFlags &= ~CTF_PREFETCHED;
}

Errno ClientRangeToken::crtTestRange(CacheObj* obj, ByteRange range, int mode, int16_t node) {
  if (mode < 0 || mode > 3 || range.start > range.end) return E_INVAL;
  const bool sxTest = mode == 3;
  const bool sxTree = (ctFlags & CTF_SHARE_EXCL) != 0;
  if (sxTest != sxTree) return E_NOT_CACHED;
  const int m = sxTest ? 1 : mode;
  if (!IsRangeCached(crtTreeP, node, range, m)) return E_NOT_CACHED;
  // A use of what a prefetch brought.
  if (ctFlags & (CTF_PREFETCHED | CTF_PREFETCHED_MODE)) {
    if (tokenClientCalls.crtUse != nullptr)
      tokenClientCalls.crtUse(this, obj, m);
    else
      crtNoteUse(this, m);
  }
  return E_OK;
}

int ClientRangeToken::crtIsTreeEmpty() const { return crtTreeP == nullptr || crtTreeP->isEmpty(); }

int ClientRangeToken::crtGetNRanges() const { return crtTreeP == nullptr ? 0 : crtTreeP->btNumRanges; }

int ClientRangeToken::crtGetTreeState() const {
  if (crtIsTreeEmpty()) return TREE_NO_BR;
  return crtTreeP->btClassify();
}

#ifndef _KERNEL
void ClientRangeToken::crtCleanup() {
  if (crtTreeP == nullptr) return;
  BRTree::destroy(crtTreeP, nullptr);
  crtTreeP = nullptr;
}

void ClientRangeToken::crtWaitSeqNo(int64_t seq) {
  while ((ctState == CL_ACQUIRING || ctState == CL_COPYSET) && ctSeqNum == seq)
    ctCond.wait(0, "ClientRangeToken::crtWaitSeqNo");
}
#endif

namespace {

struct RecLockWalk {
  int16_t node;
  void (*fn)(uint64_t, uint64_t, int, void*);
  void* arg;
};

void recLockNode(BRTreeNode* n, void* a, int) {
  auto* w = static_cast<RecLockWalk*>(a);
  const int m = n->btnGetMode(w->node);
  if (m > 0) w->fn(n->btnStart, n->btnEnd, m, w->arg);
}

}  // namespace

void ClientRangeToken::crtTraverseRecLock(ByteRange range, int16_t node,
                                          void (*fn)(uint64_t, uint64_t, int, void*), void* arg) {
  if (crtTreeP == nullptr) return;
  RecLockWalk w{node, fn, arg};
  crtTreeP->btTraverse(range.start, range.end, recLockNode, &w, 0);
}

int ClientRangeToken::crtToString(char* buf, int packed) {
  static const char* const names[] = {"nl", "ro", "xw", "mix"};
  if (packed == 0) return snprintf(buf, CtTextSize, "-");
  const int state = (packed >> 8) & 0xFF;
  const char* name = state <= TREE_PARTIAL ? names[state] : "???";
  if ((packed & 0xFF) == 0) return snprintf(buf, CtTextSize, "[%s]", name);
  return snprintf(buf, CtTextSize, "[%s 0x%X]", name, packed & 0xFF);
}

int (*crtLocalNode)(CacheObj* obj) = nullptr;

#ifndef _KERNEL
int ClientRangeToken::crtCompact(CacheObj* obj, int objFlagMask) {
  if (ctState != CL_STABLE || (ctFlags & CTF_MULTIACQUIRE) != 0)
    logAssertFailed(2, __FILE__, __LINE__, ctState, ctFlags, 0,
                    logAssertData("crtCompact state %s flags 0x%X mode %s\n",
                                  clientTokenStateName(ctState), ctFlags, lmName(ctMode)),
                    "(ctState == CL_STABLE && (ctFlags & CTF_MULTIACQUIRE) == 0)");
  int state = crtGetTreeState();
  // Old ranges still to be given back: whatever the tree holds now, the
  // server must be told to forget them after the expansion.
  const uint8_t held = static_cast<uint8_t>(obj->cacheObjFlags.load(std::memory_order_relaxed) &
                                            objFlagMask);
  if (held != 0) {
    obj->clearFlags(held);
    state = TREE_PARTIAL;
  }
  const int packed = state << 8 | ctFlags;
  crtCleanup();
  ctFlags = 0;
  return packed;
}
#endif

Errno ClientRangeToken::crtExpand(CacheObj* obj, int packed) {
  ctFlags = static_cast<uint8_t>(packed & 0xFF);
  const int state = (packed >> 8) & 0xFF;
  switch (state) {
    case TREE_NO_BR:
      return E_OK;
    case TREE_WHOLE_RO:
    case TREE_WHOLE_XW: {
      if (crtTreeP == nullptr) crtTreeP = BRTree::make(1);
      if (crtTreeP == nullptr) return E_NOMEM;
      const int node = crtLocalNode != nullptr ? crtLocalNode(obj) : -1;
      if (node < 0) return E_INVAL;
      return crtTreeP->btInsertRange(0, ByteRangeInf, state == TREE_WHOLE_RO ? 1 : 2, node, nullptr);
    }
    case TREE_PARTIAL:
      obj->setFlags(ctType == otFcntl ? CO_FCNTL_HELD : CO_BR_HELD);
      return E_OK;
    default:
      logAssertFailed(2, __FILE__, __LINE__, state, ctFlags, 0,
                      logAssertData("crtExpand state %s flags 0x%X mode 0x%X\n",
                                    clientTokenStateName(ctState), ctFlags, packed),
                      "(!\"crtExpand bad mode\")");
      return E_INVAL;
  }
}
