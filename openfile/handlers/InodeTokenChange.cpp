// The token-change callback of a file's inode lock object: on a node that
// is not the file's metanode, a token that newly covers the size and times
// (rf, wf or rs) brings the metanode's inode with it, so that the cached
// inode shows what other nodes wrote while this node held a weaker token.

#include "openfile/handlers/InodeRevoke.h"

#include <cstdint>

#include "classes/basic/LogAssert.h"
#include "inode/FileMetadata.h"
#include "lockmgr/ObjTypes.h"
#include "openfile/OpenFile.h"

namespace {

// The granted token permits rf, wf or rs where the held one did not.
bool newlyCoversAttributes(unsigned held, unsigned granted) {
  if (held >= unsigned(TokenModeCount) || granted >= unsigned(TokenModeCount)) return false;
  for (LockModeEnum m : {lmRF, lmWF, lmRS})
    if (TokenPermits[granted][m] && !TokenPermits[held][m]) return true;
  return false;
}

bool notMetanode(const OpenFile* f) { return f->mnodeStatusIs(NOT_MN | BECOMING_MN) != 0; }

// The metanode's inode fetched and merged into the cached one; the file's
// mutex not held. On 235 this node becomes the metanode or learns the new
// one and asks again; as the metanode it has the inode (the take-over
// merged the disk's).
Errno refreshFromMetanode(OpenFile* f) {
  for (int refusals = 0; notMetanode(f);) {
    uint8_t image[MnodeInodeImageBytes + 8] = {};
    Errno rc = f->metadata.mnGetInode(reinterpret_cast<Inode*>(image));
    if (rc == E_NOT_METANODE) {
      if (++refusals > MaxMetanodeRefusals) return rc;
      if ((rc = f->mnodeLk.tryToBecomeMnode(lmWW, 0)) != E_OK) return rc;
      continue;
    }
    if (rc != E_OK) return rc;
    f->objMutex.acquire();
    rc = f->AcquireFlushFlag(1, 0);
    if (rc == E_OK) {
      if (notMetanode(f)) rc = f->metadata.mnUpdateInode(image);
      f->ReleaseFlushFlag(1);
    }
    f->objMutex.release();
    return rc;
  }
  return E_OK;
}

}  // namespace

Errno InodeLkObj::change_token(CacheObj* obj, LkObj* lk, LockModeEnum mode, int acqFlags, LockModeEnum* gotMode) {
  auto* f = static_cast<OpenFile*>(obj);
  const unsigned held = lk->effToken;
  LockModeEnum granted = lmNL;
  if (Errno rc = LkObj::change_token(obj, lk, mode, acqFlags, &granted)) return rc;
  // An inode that is not valid is read whole at its next use.
  if (lk->status == lkValid && newlyCoversAttributes(held, granted) && notMetanode(f)) {
    f->objMutex.release();
    const Errno rc = refreshFromMetanode(f);
    f->objMutex.acquire();
    if (rc != E_OK) return rc;
  }
  if (gotMode != nullptr)
    *gotMode = granted;
  else
    lk->effToken = static_cast<uint8_t>(granted);
  return E_OK;
}

void registerInodeTokenChange() { registerCallbacks(otInode, InodeLkObj::change_token, nullptr); }
