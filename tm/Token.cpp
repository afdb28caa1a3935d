/*
 * Implements the server's tokens: their construction, reference counting and the state machine of
 * their sub-tokens. A request calls stAwaitStable, which lets it proceed, blocks a local thread on
 * the token's condition variable, or queues a remote request. When stChangeState makes the
 * sub-token stable again, waiting local threads are woken or a queued request moves to the global
 * wait queue. State changes need tMutex, and tRelease needs the class lock, since the last release
 * destroys the token.
 */
#include <cstring>
#include <new>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/EnumNames.h"
#include "lockmgr/ObjTypes.h"
#include "classes/basic/LogAssert.h"
#include "lockmgr/AcqFlags.h"
#include "lockmgr/BRTree.h"
#include "tasking/threads/Thread.h"
#include "tm/TmSubpools.h"
#include "tm/TokenClass.h"
#include "tm/TokenServer.h"

namespace {


// The sub-tokens of a super token in index order (SubTokTypeToIndex).
SubToken* superSubToken(SuperToken* s, int index) {
  switch (index) {
    case 0: return &s->base;
    case 1: return &s->mnode;
    case 2: return &s->dmapi;
    case 3: return &s->smbOpen;
    case 4: return &s->smbOpLk;
    default: return &s->br;
  }
}

// The domain's transition wait queue of a token.
tmMsgQueue_t* waitQueueOf(TokenClass* tc, const Token* token) {
  // The mask reaches every queue only if TmWaitQueues is a power of two. Different tokens can
  // share a queue, which is why dequeuing matches on token and sub-token.
  return &tc->waitQueues[(token->keyWord(0) ^ token->keyWord(1)) & (TmWaitQueues - 1)];
}

// Clearing br->tree makes a second call harmless: tRelease calls this with the class, then the
// destructor calls it again with null.
void destroyBRSubToken(BRSubToken* br, TokenClass* tc) {
  BRTree* tree = br->tree;
  if (tree == nullptr) return;
  if (tree->btFastTrackP != nullptr) {
    BRTreeNode::destroy(tree->btFastTrackP);
    tree->btFastTrackP = nullptr;
  }
  BRTree::destroy(tree, tc != nullptr ? &tc->ServerRanges : nullptr);
  br->tree = nullptr;
}

}  // namespace

void SubToken::init(int type) {
  stFlags = 0;
  // The type sits above three low bits, which start as zero: type 7 gives 56.
  typeState = static_cast<uint8_t>(type << 3);
  stTransNode = -1;
}

void SubToken::stPrint() const {
  dprintf("      subtoken type %s flags 0x%02X state %d transNode %d\n",
          objTypeName(type()), stFlags, state(), stTransNode);
}

// The count starts at 0, so whoever creates the token must take the first hold.
Token::Token(const TokenID_t* id, int type)
    : next(nullptr), prev(nullptr), tRefCount(0), key{}, tMutex(MutexNameToken),
      tCondvar(&tMutex, CondvarNameToken) {
  tokenKeyOf(id, key);
  base.init(type);
}

Token::~Token() = default;

uint32_t Token::keyWord(int i) const {
  uint32_t v;
  memcpy(&v, key + 4 * i, 4);
  return v;
}

SubToken* Token::subTokenAt(int i) {
  return isSuper() ? superSubToken(static_cast<SuperToken*>(this), i) : &base;
}

// When the tree cannot be made, *err is E_NOMEM but the object exists and still has to be deleted.
SuperToken::SuperToken(const TokenID_t* id, Errno* err) : Token(id, 2) {
  mnode.init(3);
  br.init(7);
  dmapi.init(4);
  smbOpen.init(5);
  smbOpLk.init(6);
  br.tree = BRTree::make(0);
  *err = br.tree != nullptr ? E_OK : E_NOMEM;
}

SuperToken::~SuperToken() { destroyBRSubToken(&br, nullptr); }

// Being noexcept, a null result makes the new expression yield null without running the
// constructor.
void* SuperToken::operator new(size_t size) noexcept {
  return tmSubpools.superToken != nullptr ? tmSubpoolAlloc(tmSubpools.superToken, size) : nullptr;
}

void SuperToken::operator delete(void* p) { tmSubpools.superToken->spFree(p); }

SubToken* getSubToken(Token* token, const TokenID_t* id) {
  // A plain token has nothing but its base, whatever type the id names.
  if (id->majType == 0 || !token->isSuper()) return &token->base;
  return superSubToken(static_cast<SuperToken*>(token), subTokIndex(id->tokType));
}

// The caller holds the class lock and must not touch the token afterwards unless it has another
// hold.
void Token::tRelease(TokenClass* tc) {
  const int32_t left = tRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left < 0)
    logAssertFailed(2, __FILE__, __LINE__, left, 0, 0, nullptr,
                    "tRelease negative tRefCount in release");
  if (left > 0) return;
  tUnhash(tc->hashTable);
  __atomic_sub_fetch(&tc->nTokens, 1, __ATOMIC_RELAXED);
  if (isSuper()) {
    auto* s = static_cast<SuperToken*>(this);
    // Done before the delete because the destructor has no class to pass, and so no ServerRanges.
    destroyBRSubToken(&s->br, tc);
    delete s;
  } else {
    // A plain token's memory goes back through tokenFree, so its destructor is called by hand.
    this->~Token();
    tokenFree(this);
  }
}

void Token::tPrint() const {
  dprintf("    token 0x%lX key %08X:%08X %u:%u refCount %d mutex 0x%lX condvar 0x%lX\n",
          reinterpret_cast<unsigned long>(this), keyWord(0), keyWord(1), key[8], key[9],
          tRefCount.load(std::memory_order_relaxed), reinterpret_cast<unsigned long>(&tMutex),
          reinterpret_cast<unsigned long>(&tCondvar));
  auto* self = const_cast<Token*>(this);
  for (int i = 0; i < nSubTokens(); i++) {
    const SubToken* st = self->subTokenAt(i);
    st->stPrint();
    // Index 5 is the byte-range sub-token, which alone has a tree.
    if (i == 5 && static_cast<const BRSubToken*>(st)->tree != nullptr) {
      const BRTree* tree = static_cast<const BRSubToken*>(st)->tree;
      dprintf("      server tree %s ranges %d\n", st->stFlags & STF_BR_SX ? "sx" : "ro/xw",
              tree->btNumRanges);
      tree->btPrint();
    }
  }
  clients.clPrint();
}

// ---- The sub-token state machine (tMutex held) ---------------------------

namespace {

void stAwakenOneWaiter(SubToken* st, TokenClass* tc, Token* token) {
  // The caller needs its own hold on the token, because the release at the end may otherwise be
  // the last.
  if (st->state() != ST_STABLE) return;
  if (st->stFlags & STF_LOCAL_WAIT) {
    // Local waiters come first.
    st->stFlags &= ~STF_LOCAL_WAIT;
    // Wakes all local waiters; each checks the state again. Queued requests stay until a later
    // call.
    token->tCondvar.broadcast(E_OK);
    return;
  }
  if (!(st->stFlags & STF_QUEUED)) return;
  tmMsgQElement_t* e;
  {
    ThMutexHolder h(&GlobalClassTableMutex);
    e = waitQueueOf(tc, token)->tmDequeueFirstMatch(token, st);
  }
  if (e == nullptr) {
    // The flag is cleared only when a search finds nothing, so it may outlast the last queued
    // element.
    st->stFlags &= ~STF_QUEUED;
    return;
  }
  // The element's hold is given up below; a pointer left here would let tmCleanup release it a
  // second time.
  e->token = nullptr;
  e->subToken = nullptr;
  AppendGlobalWaitQueue(e);
  TokenClassLock l(tc);
  token->tRelease(tc);
}

}  // namespace

// ST_COPYSET carries a token hold of its own, taken on entry and dropped on leaving; going from
// copyset to copyset changes nothing. As st is used after that release, the caller must have
// another hold.
void stChangeState(SubToken* st, TokenClass* tc, Token* token, int newState, int16_t nodeId) {
  if (newState == ST_NO_CHANGE) {
    stAwakenOneWaiter(st, tc, token);
    return;
  }
  const int old = st->state();
  if (newState == ST_COPYSET && old != ST_COPYSET) token->tHold();
  if (old == ST_COPYSET && newState != ST_COPYSET) {
    TokenClassLock l(tc);
    token->tRelease(tc);
  }
  st->setState(newState);
  if (newState != ST_STABLE) {
    // The node recorded here is the one stAwaitStable lets through during the transition.
    st->stTransNode = nodeId;
    return;
  }
  st->stFlags &= ~STF_RECLAIM;
  st->stTransNode = -1;
  stAwakenOneWaiter(st, tc, token);
}

// Unlike cleanToken, this passes on every queued request for the sub-token, not just one. The
// mutex is dropped after each search because AppendGlobalWaitQueue takes it again.
void wakeToken(SubToken* st, TokenClass* tc, Token* token) {
  stChangeState(st, tc, token, ST_STABLE, -1);
  for (;;) {
    tmMsgQElement_t* e;
    {
      ThMutexHolder h(&GlobalClassTableMutex);
      e = waitQueueOf(tc, token)->tmDequeueFirstMatch(token, st);
    }
    if (e == nullptr) break;
    e->token = nullptr;
    e->subToken = nullptr;
    AppendGlobalWaitQueue(e);
    TokenClassLock l(tc);
    token->tRelease(tc);
  }
  st->stFlags &= ~STF_QUEUED;
}

void cleanToken(SubToken* st, TokenClass* tc, Token* token) {
  stChangeState(st, tc, token, ST_STABLE, -1);
}

void cleanTokenBR(BRSubToken* st, TokenClass* tc, Token* token) {
  stChangeState(st, tc, token, ST_STABLE, -1);
  if (!(st->stFlags & STF_BR_REF)) return;
  // Cleared before the release, so the hold that the flag stands for is dropped once.
  st->stFlags &= ~STF_BR_REF;
  TokenClassLock l(tc);
  token->tRelease(tc);
}

// E_OK lets the caller go on, MSG_QUEUED means a copy will be answered later, and anything else is
// an error to report.
Errno stAwaitStable(SubToken* st, Token* token, const ZvcMsgHeader* header,
                    const NodeChar* nodeChar, NodeDirectory* cc, int16_t nodeId,
                    const Request* request, const char* body, TokenClass* tc, int flags) {
  if (st->state() == ST_STABLE) return E_OK;
  for (;;) {
    if (tc->tcRecoveryState == tcDisabled) return E_IO;
    // The storage monitor's reclaim owns the transition for this node: its
    // tell ends it; its other requests queue behind it as a node no node
    // is, and this node's other threads wait for it like any local request.
    bool owner = nodeId == st->stTransNode;
    if ((st->stFlags & STF_RECLAIM) && nodeId == tc->getnodeid()) {
      const bool monitor = tmOnStorageMonitor();
      if (flags & CTM_A_SECOND_TELL_REQUEST) {
        LOGASSERT_DATA(monitor, "Thread::currentNameP() == tmMonitorStorageLevel");
        return E_OK;
      }
      if (monitor) nodeId = TmNobody;
      owner = false;
    }
    if (owner) return E_OK;
    if (!(st->stFlags & STF_BR_SX)) {
      const int index = SubTokTypeToIndex[st->type()];
      const ClientNode* cn = token->clients.clLocate(nodeId);
      // A request no newer than the last recorded number is refused: with 7 recorded, 7 is stale
      // and 8 may wait.
      if (cn != nullptr && index != NoSubTokIndex && request->seqNum <= cn->seqNum[index])
        return E_STALE_SEQ;
    }
    if (nodeId != tc->getnodeid()) {
      st->stFlags |= STF_QUEUED;
      Errno rc;
      {
        ThMutexHolder h(&GlobalClassTableMutex);
        rc = EnqueueMsg(header, nodeChar, cc, body, waitQueueOf(tc, token), token, st);
      }
      if (rc != E_OK) return rc;
      // This hold belongs to the queued element and is dropped by whoever takes it out.
      token->tHold();
      return MSG_QUEUED;
    }
    // Set again on every pass, since the waker clears it.
    st->stFlags |= STF_LOCAL_WAIT;
    token->tCondvar.wait(WaitSubTokenStable, "wait for SubToken to become stable");
    // The wait gives up tMutex, so recovery may have begun or a new transition started meanwhile.
    // In the latter case the loop repeats and compares the owner afresh.
    if (tc->tcRecoveryState == tcRecovering) return E_RESTART;
    if (tc->tcRecoveryState == tcDisabled) return E_IO;
    if (st->state() == ST_STABLE) return E_OK;
  }
}

bool tmOnStorageMonitor() {
  const Thread* me = Thread::currentThP();
  // A caller without a Thread object counts as not being the monitor.
  return me != nullptr && me->name == ThNameTmMonitorStorage;
}
