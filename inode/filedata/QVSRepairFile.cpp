// The per-file step of a restripe or repair: the file opened under its
// inode lock in xw (runFileStep), its inode checked against what the
// caller asked for, its replicas repaired, and the file let go.

#include "classes/basic/ByteOrder.h"
#include "classes/basic/LogAssert.h"
#include "fs/InodeFormat.h"
#include "openfile/FSOperation.h"
#include "inode/filedata/FileRepair.h"
#include "inode/filedata/FileStepOpen.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

namespace {

// The file's purpose as the repair opens it.
constexpr int OpenForRepair = 2;

// Generations as numbers: when either has its high half zero only the low
// halves are compared.
bool sameGeneration(uint32_t a, uint32_t b) {
  if ((a >> 16) == 0 || (b >> 16) == 0) return (a & 0xFFFF) == (b & 0xFFFF);
  return a == b;
}

// The opened file checked and repaired.
Errno repairOpened(FSOperation& op, OpenFile* f, FileUID uid, int flags, long long* firstBlock,
                   long long* blockCount, unsigned* complete, BrokenAddrMsg* report) {
  FileMetadata& m = f->metadata;
  Errno rc = m.getInode(0xFFFFFFFF, FileMetadata::GI_NO_STATS, nullptr);
  if (rc == E_OK) {
    const uint32_t gen = getBE32(&m.inode.generation);
    if (m.inode.status() == InodeDeleted) rc = E_NOENT;
    else if (!(flags & RPR_ANY_GEN) && !sameGeneration(gen, uid.gen)) rc = E_NOENT;
  }
  flags &= ~RPR_ANY_GEN;
  if (rc == E_OK && !(flags & RPR_CHECK_ONLY) && m.inode.status() != InodeUserFile &&
      m.inode.status() != InodeReserved)
    rc = E_NOENT;
  if (rc == E_OK && (flags & RPR_SPLIT_LARGE)) {
    flags &= ~RPR_SPLIT_LARGE;
    LOGASSERT(m.dataBlocksPerIndirectBlock > 0);
    long long blocks;
    {
      AVPHolder a;
      blocks = m.lastDataBlock + 1;
    }
    if (firstBlock != nullptr && *firstBlock == -1 && blocks > m.dataBlocksPerIndirectBlock) {
      *firstBlock = 0;
      if (blockCount != nullptr) *blockCount = blocks;
      rc = E_AGAIN;
    }
  }
  if (rc == E_OK) rc = (flags & RPR_CHECK_ONLY) ? Errno(E_INVAL) : m.repairFile(flags, &op, complete, report);
  return rc;
}

}  // namespace

Errno QVSRepairFile(StripeGroup* sg, FileUID uid, int flags, long long* firstBlock,
                    long long* blockCount, unsigned* complete, BrokenAddrMsg* report) {
  return runFileStep(sg, uid, OpenForRepair, [&](FSOperation& op, OpenFile* f) {
    return repairOpened(op, f, uid, flags, firstBlock, blockCount, complete, report);
  });
}
