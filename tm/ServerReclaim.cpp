// The token server's side of a memory reclaim: byte ranges of a file taken
// back from every holder by this node acting as a client that wants the
// range in xw. The sub-token goes STABLE -> COPYSET (for this node, marked
// as the storage monitor's) -> STABLE; the revokes go out with the domain's
// slot released, so that the holders' tells can be handled meanwhile, and
// only the monitor's own tell passes the transition.
//
// Locks: the slot's shared hold, then the class lock for the walk; the
// class lock is dropped before a token's mutex is taken.

#include <cstdint>
#include <cstring>

#include "classes/basic/LogAssert.h"
#include "lockmgr/BRTree.h"
#include "lockmgr/CacheObj.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"
#include "tm/BRServerChecks.h"
#include "tm/Copyset.h"
#include "tm/RangeTokenClient.h"
#include "tm/TellRequest.h"
#include "tm/TokenClass.h"
#include "tm/TokenMemory.h"
#include "tm/TokenServer.h"

namespace {

// The file as a client of its own server sees it: a cached object of the
// file's key with one range token of the server token's type.
struct ScratchFile : CacheObj {
  ScratchFile(TokenClass* tc, StripeGroup* sg, const Token* token) : CacheObj(ocFile) {
    key.w[0] = tc->domainId.words[0];
    key.w[1] = tc->domainId.words[1];
    memcpy(&key.w[2], token->key, 8);
    sgP = sg;
    crt.ctInit(token->key[9] == otFcntl ? otFcntl : otBR, &objMutex);
    crt.crtTreeP = nullptr;
  }
  ClientRangeToken crt;
};

// A super token with byte ranges (BR or Fcntl).
bool rangeToken(const Token* t) { return t->isSuper() && (t->key[9] == otBR || t->key[9] == otFcntl); }

BRSubToken* brOf(Token* t) { return &static_cast<SuperToken*>(t)->br; }

bool active(const TokenClass* tc) {
  return __atomic_load_n(&tc->tcRecoveryState, __ATOMIC_ACQUIRE) == tcActive;
}

bool stillServed(TcClassSlot* slot, TokenClass* tc) { return slot->tc == tc && active(tc); }

// The ranges in the token's server tree (its mutex taken here).
int rangesOf(Token* t) {
  t->tLock();
  const BRTree* tree = brOf(t)->tree;
  const int n = tree != nullptr ? tree->btNumRanges : 0;
  t->tUnlock();
  return n;
}

// The slot of tc held shared, when tc is an active domain that this node
// serves; null otherwise.
TcClassSlot* holdServedSlot(TokenClass* tc) {
  if (TokenClassTable == nullptr) return nullptr;
  const int used = __atomic_load_n(&TokenClassTableUsed, __ATOMIC_ACQUIRE);
  for (int i = 0; i < used; i++) {
    TcClassSlot& s = TokenClassTable[i];
    if (__atomic_load_n(&s.tc, __ATOMIC_ACQUIRE) != tc) continue;
    s.lock.acquireShared();
    if (stillServed(&s, tc) && tc->hashTable != nullptr && tc->server == tc->getnodeid()) return &s;
    s.lock.releaseShared();
    return nullptr;
  }
  return nullptr;
}

}  // namespace

ReclaimTokenResult ReclaimRangeToken(TcClassSlot* slot, TokenClass* tc, StripeGroup* sg,
                                     Token* token, ByteRange range) {
  ScratchFile file(tc, sg, token);
  BRSubToken* st = brOf(token);
  const int16_t me = static_cast<int16_t>(tc->getnodeid());
  Copyset* cs = nullptr;
  token->tLock();
  if (st->tree != nullptr && !st->tree->isEmpty() && st->state() == ST_STABLE && active(tc)) {
    ByteRange unused;
    cs = CheckRange(st->tree, range, range, brXW, TmNobody, &unused);
    if (cs != nullptr && (cs->csCount == 0 || !brNoteRevokeM(token, st->tree, range, cs))) {
      delete cs;
      cs = nullptr;
    }
    if (cs != nullptr) {
      cs->conflictMode = brXW;
      st->stFlags |= STF_RECLAIM;
      stChangeState(st, tc, token, ST_COPYSET, me);
      __atomic_add_fetch(&tc->ServerReclaims, 1, __ATOMIC_RELAXED);
    }
  }
  token->tUnlock();
  if (cs == nullptr) return ReclaimTokenResult::Nothing;

  slot->lock.releaseShared();
  Errno rc = crtRevokeFromClients(&file.crt, &file, brXW, &cs, range, range, me, 0, nullptr, 0);
  slot->lock.acquireShared();
  if (slot->tc != tc) {
    // The domain went away with its tokens meanwhile.
    delete cs;
    return ReclaimTokenResult::DomainGone;
  }
  if (rc == E_OK && active(tc)) {
    char mode = brNL;
    int16_t server = me;
    // The tell carries the holders' answers; its sequence number is above
    // any, and the server keeps none of it.
    rc = crtTellServer(&file.crt, &file, &mode, range, range, nullptr, &server, &cs,
                       CTM_A_SECOND_TELL_REQUEST, INT64_MAX);
  }
  delete cs;
  token->tLock();
  if (st->stFlags & STF_RECLAIM) {
    if (st->tree != nullptr) brDropRevokeM(st->tree);
    stChangeState(st, tc, token, ST_STABLE, me);
  }
  token->tUnlock();
  file.crt.crtCleanup();
  LOGASSERT_DATA(file.crt.crtTreeP == nullptr, "crtTreeP == NULL");
  return ReclaimTokenResult::Done;
}

void reclaimServerRanges(TokenClass* tc, ByteRange range, int level) {
  TcClassSlot* slot = holdServedSlot(tc);
  if (slot == nullptr) return;
  const DiskUID id = tc->domainId;
  const bool none = __atomic_load_n(&tc->ServerRanges, __ATOMIC_RELAXED) == 0;
  slot->lock.releaseShared();
  if (none) return;
  StripeGroup* sg = nullptr;
  DiskUID lookup = id;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &lookup, 0, 0, -1) != E_OK) return;
  slot = holdServedSlot(tc);
  if (slot == nullptr) {
    sg->EndUse();
    return;
  }
  // Each token with ranges in turn, held with the next one so that the
  // class lock can be dropped around it.
  TokenHashTable* table = tc->hashTable;
  Token* best = nullptr;
  int bestRanges = 0;
  bool gone = false;
  tc->tcLock();
  for (uint32_t i = 0; i < table->count && !gone && active(tc); i++) {
    Token* t = table->thtBucketsPP[i];
    if (t != nullptr) t->tHold();
    while (t != nullptr) {
      Token* next = t->next;
      if (next != nullptr) next->tHold();
      if (rangeToken(t) && !gone && active(tc)) {
        tc->tcUnlock();
        if (level == 1) {
          const int n = rangesOf(t);
          if (n > bestRanges) {
            if (best != nullptr) {
              TokenClassLock l(tc);
              best->tRelease(tc);
            }
            best = t;
            bestRanges = n;
            t->tHold();
          }
        } else {
          gone = ReclaimRangeToken(slot, tc, sg, t, range) == ReclaimTokenResult::DomainGone;
        }
        if (gone) break;  // nothing of the domain is touched any more
        tc->tcLock();
      }
      t->tRelease(tc);
      t = next;
    }
  }
  if (!gone) {
    tc->tcUnlock();
    if (best != nullptr) {
      gone = ReclaimRangeToken(slot, tc, sg, best, range) == ReclaimTokenResult::DomainGone;
      if (!gone) {
        TokenClassLock l(tc);
        best->tRelease(tc);
      }
    }
  }
  slot->lock.releaseShared();
  sg->EndUse();
}
