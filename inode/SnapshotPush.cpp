// A version of a file in a snapshot being deleted pushed into the next
// older snapshot. The inode block moves when the older snapshot has no
// block of its own there, or already names this one (a move that stopped
// before the newer pointer was cleared); an older snapshot with a block of
// its own keeps it, and the file must then be copied whole.

#include "inode/SnapshotPush.h"

#include "classes/basic/Trace.h"
#include "fs/FileIds.h"
#include "inode/FileSystem.h"
#include "inode/LLOpenFile.h"

namespace {

constexpr uint32_t TrcPushBlock = 0x5E5B0001u;  // inode, result: 0 success, 1 fileMustBeCopied, 2 err
constexpr uint32_t TrcPushFile = 0x5E5B0002u;   // snapshot, inode, to, result

// No block of its own: none (238), or past the end of the file (NULL).
bool holdsNone(Errno rc, const RepDiskAddr& a) { return rc == E_NO_BLOCK_ADDR || (rc == E_OK && a.isNULL()); }

Errno traced(int inode, Errno rc) {
  const uint32_t kind = rc == E_OK ? 0u : rc == E_FILE_MUST_BE_COPIED ? 1u : 2u;
  TRACE(TRC_FS, 2, TrcPushBlock, uint32_t(inode), kind, uint32_t(rc));
  return rc;
}

}  // namespace

Errno QVSDeleteSnapshotBlock(int inode, LLOpenFile* from, LLOpenFile* to) {
  RepDiskAddr mine;
  Errno rc = from->checkInodeAddr(inode, &mine);
  if (holdsNone(rc, mine)) return traced(inode, E_OK);
  if (rc != E_OK) return traced(inode, rc);
  if (to == nullptr) return traced(inode, E_FILE_MUST_BE_COPIED);
  RepDiskAddr theirs;
  rc = to->checkInodeAddr(inode, &theirs);
  if (holdsNone(rc, theirs) || (rc == E_OK && theirs == mine)) return traced(inode, from->moveBlockToSnapshot(inode, to));
  return traced(inode, rc != E_OK ? rc : Errno(E_FILE_MUST_BE_COPIED));
}

Errno QVSPushSnapshotFile(StripeGroup* sg, const FileUID& uid, int to) {
  Errno err = E_OK;
  LLOpenFile* from = uid.snapId > 0 ? getSnapshotFileP(sg, uid.snapId, 1, &err) : nullptr;
  LLOpenFile* older = from != nullptr && to > 0 ? getSnapshotFileP(sg, to, 1, &err) : nullptr;
  Errno rc = E_OK;
  if (older != nullptr) rc = QVSDeleteSnapshotBlock(int(uid.inodeNum), from, older);
  TRACE(TRC_FS, 2, TrcPushFile, uint32_t(uid.snapId), uid.inodeNum, uint32_t(to), uint32_t(rc));
  return rc;
}
