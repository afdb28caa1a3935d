// A file's block allocation: its data allocator, taken from the file
// system's pool at its first block and given back when the file goes, the
// placement relaxed as far as the file system lets it when a strict one
// fails, and the inode flags a short placement calls for.
//
// Lock: the file's mutex guards the hand-over of dataAllocP and is not
// held across a call into the file system's allocation.

#include "classes/basic/LogAssert.h"
#include "fs/fileAlloc.h"
#include "fs/fsDiskAddr.h"
#include "inode/FileSystem.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"

FileAllocCalls fileAllocCalls{};

namespace {

RankedMutex<RankCacheObj>& fileMutex(OpenFile* f) { return static_cast<CacheObj*>(f)->objMutex; }

void countRace(StripeGroup* sg) {
  if (sg != nullptr && sg->fsP != nullptr) sg->fsP->allocatorRaces.fetch_add(1);
}

// Every file of the kind improperly replicated or exposed: a block with
// fewer copies than asked may be kept.
bool shortPlacementAccepted(const StripeGroup* sg, bool asMetadata) {
  if (sg == nullptr) return false;
  const int32_t* s = sg->sgDesc.fileStateFlags;
  return asMetadata ? s[MetaFilesIllReplicated] == 2 || s[MetaFilesExposed] == 2
                    : s[UserFilesIllReplicated] == 2 || s[UserFilesExposed] == 2;
}

// A block placed by allocate(strict) from the file's strictness on,
// relaxed as far as the outcome lets it, and the inode flags a short
// placement calls for forced; a block whose flags cannot be forced goes
// back (deallocFlags 1: its quota was not charged). 0 with out allocated,
// else the error with out NULL.
template <class Allocate>
Errno placeRelaxed(FileMetadata& m, bool asMetadata, int deallocFlags, fsDiskAddr* out,
                   Allocate allocate) {
  StripeGroup* sg = m.stripeGroup();
  int strict = m.strictAlloc();
  Errno rc;
  for (;;) {
    rc = allocate(strict);
    if (out->isALLOC()) break;
    // Only a retry that relaxes the placement can end otherwise.
    if ((rc == E_ALLOC_FIRST_FAILED || rc == E_REPL_UNAVAIL) && strict > 1) {
      strict = 1;
    } else if ((rc == E_REPL_FG_LIMIT || rc == E_REPL_NO_SPACE) && strict > 0 &&
               shortPlacementAccepted(sg, asMetadata)) {
      strict = 0;
    } else {
      break;
    }
  }
  if (!out->isALLOC()) {
    *out = fsDiskAddr{};
    return rc != E_OK ? rc : Errno(E_NOSPC);
  }
  uint32_t mask = 0;
  switch (rc) {
    case E_OK:
      break;
    case E_REPL_FG_LIMIT:
    case E_REPL_NO_SPACE:
      mask = InodeMaskExposed | InodeMaskIllReplicated | InodeMaskUnbalanced;
      break;
    case E_ALLOC_FIRST_FAILED:
    case E_REPL_UNAVAIL:
      mask = InodeMaskUnbalanced;
      break;
    default:
      logAssertFailed(2, __FILE__, __LINE__, rc, 0, 0, nullptr, "unexpected error code from alloc");
  }
  rc = mask != 0 ? m.forceInodeFlags(mask, 0, 1) : Errno(E_OK);
  if (rc != E_OK) {
    if (fileAllocCalls.deallocBlock != nullptr) fileAllocCalls.deallocBlock(*out, m.ofP, 0, deallocFlags);
    *out = fsDiskAddr{};
  }
  return rc;
}

}  // namespace

FileAllocator* FileMetadata::getDataAllocP() const {
  ThMutexHolder h(&fileMutex(ofP));
  return dataAllocP;
}

Errno FileMetadata::allocDataBlock(int nSubblocks, fsDiskAddr* out) {
  StripeGroup* sg = stripeGroup();
  const FileAllocCalls& calls = fileAllocCalls;
  if (calls.getDataAllocator == nullptr || calls.allocBlock == nullptr) return E_ROFS;
  FileAllocator* a = nullptr;
  bool forThisCall = false;
  while ((a = getDataAllocP()) == nullptr) {
    Errno err = E_OK;
    if (allocAsMetadata) {
      a = calls.getMetaAllocator(sg, 0, &err);
      if (a == nullptr) return err;
      forThisCall = true;
      break;
    }
    FileAllocator* mine = calls.getDataAllocator(sg, 0, &err);
    if (mine == nullptr) return err;
    bool installed = false;
    {
      ThMutexHolder h(&fileMutex(ofP));
      if (dataAllocP == nullptr) {
        dataAllocP = mine;
        installed = true;
      }
    }
    if (installed) {
      a = mine;
      break;
    }
    // Another thread installed the file's allocator first.
    calls.freeDataAllocator(sg, mine);
    countRace(sg);
  }

  const Errno rc = placeRelaxed(*this, forThisCall, 0, out, [&](int strict) {
    return calls.allocBlock(ofP, a, strict, out, nSubblocks);
  });
  if (forThisCall) calls.freeMetaAllocator(sg, a);
  return rc;
}

Errno FileMetadata::allocIndirect(fsDiskAddr* out) {
  *out = fsDiskAddr{};
  StripeGroup* sg = stripeGroup();
  const FileAllocCalls& calls = fileAllocCalls;
  if (calls.getMetaAllocator == nullptr || calls.allocMetaBlock == nullptr) return E_ROFS;
  Errno err = E_OK;
  FileAllocator* a = calls.getMetaAllocator(sg, 0, &err);
  if (a == nullptr) return err;
  const int copies = inode.currentMetadataReplicas;
  const int subblocks = sg->sgDesc.subblocksPerIndBlock;
  const Errno rc = placeRelaxed(*this, true, 1, out, [&](int strict) {
    *out = fsDiskAddr{};
    return calls.allocMetaBlock(ofP, a, copies, strict, out, subblocks);
  });
  calls.freeMetaAllocator(sg, a);
  return rc;
}

void FileMetadata::clearFileAllocators() {
  restrictedAllocationDisk = -1;
  StripeGroup* sg = stripeGroup();
  while (FileAllocator* a = getDataAllocP()) {
    bool taken = false;
    {
      ThMutexHolder h(&fileMutex(ofP));
      if (dataAllocP == a) {
        dataAllocP = nullptr;
        taken = true;
      }
    }
    if (!taken) {
      countRace(sg);
      continue;
    }
    if (fileAllocCalls.freeDataAllocator != nullptr)
      fileAllocCalls.freeDataAllocator(sg, a);
    else
      delete a;
  }
}

void FileMetadata::cleanFileAllocators() {
  if (FileAllocator* a = getDataAllocP()) a->clean();
}
