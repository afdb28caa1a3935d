// This node's side of a token-memory reclaim: the cached ranges of a file
// system's files go back to the token server, the Fcntl ranges that no
// local record lock uses and the byte ranges of files no local lock or
// fetch needs. The files are found through the file table's objects of
// the domain.

#include <vector>

#include "lockmgr/SharedHashTab.h"
#include "lockmgr/SharedHashTabTraversal.h"
#include "openfile/OpenFile.h"
#include "openfile/RecLock.h"
#include "stripe/StripeGroup.h"
#include "tm/RangeTokenClient.h"
#include "tm/TokenClass.h"
#include "tm/TokenMemory.h"

namespace {

int cachedRanges(const OpenFile* f) {
  return f->brToken.crtGetNRanges() + f->fcntlToken.crtGetNRanges();
}

// No local byte-range lock is held or being fetched.
bool noLocalLocks(const OpenFile* f) {
  const BRLockList& l = f->brl.locks;
  return l.held[1] == nullptr && l.held[2] == nullptr && l.held[3] == nullptr && f->brl.fetchTid == 0;
}

}  // namespace

// The file's mutex held. Whether any range went back.
bool ReclaimClientRangeToken(OpenFile* f) {
  bool reclaimed = false;
  if (f->fcntlToken.crtHasRanges()) {
    int count = 0;
    RecLockReclaimM(f, zero2infinity, &count);
    reclaimed = count > 0;
  }
  if (f->brToken.crtHasRanges() && noLocalLocks(f) &&
      crtAcquire(&f->brToken, f, brNL, nullptr, CTM_A_EXACT | CTM_A_VOLUNTARY_RELINQUISH, zero2infinity,
                 zero2infinity, nullptr, nullptr, 0, nullptr) == E_OK)
    reclaimed = true;
  return reclaimed;
}

namespace {

// A file that only the kernel side holds (a process's record locks) is
// not marked cached, which a plain lookup skips.
constexpr int HoldFound = LO_CREAT | LO_FOR_REVOKE;

int reclaimFiles(StripeGroup* sg, TokenClass* tc, int level) {
  std::vector<ObjKey> keys;
  {
    SharedHashTabTraversal walk(tc);
    CacheObj* obj = nullptr;
    ClientToken* token = nullptr;
    uint64_t cursor = 0;
    while (walk.nextTokenP(&obj, &token, &cursor, nullptr) == E_OK) {
      cursor = 0;
      if ((token->ctType == otBR || token->ctType == otFcntl) &&
          static_cast<ClientRangeToken*>(token)->crtHasRanges() &&
          (keys.empty() || !(keys.back() == obj->key)))
        keys.push_back(obj->key);
    }
  }
  // Level 1: the file with the most cached ranges alone.
  if (level == 1 && keys.size() > 1) {
    int most = -1;
    ObjKey chosen = keys.front();
    for (const ObjKey& k : keys) {
      OpenFile* f = nullptr;
      if (openFileHoldKey(sg, k, HoldFound, &f) != E_OK) continue;
      const int n = cachedRanges(f);
      f->cacheObjReleM();
      if (n > most) {
        most = n;
        chosen = k;
      }
    }
    keys.assign(1, chosen);
  }
  int reclaimed = 0;
  for (const ObjKey& k : keys) {
    OpenFile* f = nullptr;
    if (openFileHoldKey(sg, k, HoldFound, &f) != E_OK) continue;
    if (ReclaimClientRangeToken(f)) reclaimed++;
    f->cacheObjReleM();
  }
  return reclaimed;
}

}  // namespace

void installClientReclaim() { reclaimClientFiles = reclaimFiles; }
