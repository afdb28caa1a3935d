// The entry-update transaction on a directory block: its update brackets,
// its physical log records, and the applies that write exactly the area
// the records name.

#include "dir/DirUpdate.h"

#include <algorithm>
#include <cstring>

#include "bufcache/BufferDesc.h"
#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/LogAssert.h"
#include "dir/DirLookup.h"
#include "dir/DirReplay.h"
#include "inode/filedata/SysFile.h"
#include "log/LogFile.h"
#include "openfile/FSOperation.h"
#include "openfile/GlobalFS.h"
#include "openfile/OpenFile.h"
#include "stripe/StripeGroup.h"
#include "tasking/linux/kxCalls.h"

namespace {

// The kernel side's node of the directory: its times changed.
constexpr int KxUpdateTimes = 0x20;
// The block taken for an update as accessDir takes it: lx, found or made
// through the file (the byte range comes with the operation's lock table).
constexpr int LockBufFlags = ACQ_FILE_BLOCK;

// A file without a directory layout counts as having wide entries, so the caller always gets an
// entry type to build or read a DirInodeNum with.
int entryTypeOf(const OpenFile* f) {
  const auto* layout = static_cast<const DirLayout*>(f->metadata.dirLayoutP);
  return layout != nullptr ? layout->entryType : DirEntryWide;
}

// A descriptor without a sector size counts as 512 bytes, which also keeps the division in
// beginBlockUpdate from dividing by zero.
int sectorBytesOf(const StripeGroupDesc& d) { return d.sectorSize > 0 ? d.sectorSize : 512; }

// A block's logger bracket: the block's replicated address and its length.
Errno beginBlockUpdate(BufferDesc* bd, FileMetadata& owner) {
  // While the directory's or file's inode record is moving, no bracket is opened. E_STALE is the
  // signal on which beginDirUpdate and beginUpdates wait for the move and try again.
  if (owner.inodeDAm != nullptr && owner.inodeDAm->isMigrating()) return E_STALE;
  StripeGroup* sg = owner.stripeGroup();
  // The length follows the subblocks assigned to this block, not the full block size: 4 subblocks
  // of 8192 bytes with 512-byte sectors give 32768 bytes and a bracket of 64 sectors.
  const int bytes = bd->assigned.nSubblocks * sg->sgDesc.subblockSize;
  return bd->dataUpdate.beginUpdate(sg->lfP, DataBlock, owner.inodeDAm, &bd->assigned,
                                    bytes / sectorBytesOf(sg->sgDesc));
}

// A stored word, as the log's 'g' fields carry it.
uint32_t wordOf(const be32& w) {
  // The bytes are copied as they stand. Reading the field through its accessor would convert it to
  // host order, and replay, which converts 'g' words itself, would then get a wrong value.
  uint32_t v;
  memcpy(&v, &w, sizeof v);
  return v;
}

// dud's block accessed for its apply: the record is written, so a block
// that cannot be had panics the file system.
Errno accessForApply(FSOperation& op, DirUpdateDesc* dud, Direct* dir, bufmgr::Buffer** spare) {
  BufferDesc* bd = nullptr;
  const Errno rc = accessDir(op, dud->blockNum, 1, &bd, dir, spare, 1);
  if (rc != E_OK) {
    op.fsOfP->sgP->SGPanic(rc, __FILE__, __LINE__);
    return E_PANIC;
  }
  // The record took its address and length from dud's descriptor, so the apply must change the
  // block of that same descriptor.
  LOGASSERT(bd == dud->bd);
  return E_OK;
}

// What every apply ends with.
Errno applied(FSOperation& op, DirUpdateDesc* dud, bufmgr::Buffer** spare, unsigned giveBack) {
  // The order counts: the block is marked dirty before the spare buffer is settled, because
  // releaseSpareBuffer writes a block only if it is dirty. The other way round, a changed buffer
  // could be given away unwritten.
  OpenFile* f = op.fsOfP;
  f->metadata.setTimes(FileMetadata::DirChangeTimes, nullptr);
  (void)kxUpdateOSNode(f, KxUpdateTimes);
  dud->bd->markDirty();
  return releaseSpareBuffer(op, dud->bd, spare, giveBack);
}

// Shared by insert and replace, since both log the entry with the area it ends up in. It also
// changes dud: the inode word, the generation and perhaps a widened area are left there for the
// apply, which must therefore run after it and with the same dud.
Errno logEntry(FSOperation& op, DirUpdateDesc* dud, DirInodeNum dinum, uint32_t gen, CompoundLogRecordKind kind,
               int64_t* lsnOut, const DirUpdateDesc* other) {
  OpenFile* f = op.fsOfP;
  FileMetadata& m = f->metadata;
  StripeGroup* sg = f->sgP;
  const StripeGroupDesc& d = sg->sgDesc;
  const int deType = entryTypeOf(f);
  // Formats before DirKindFmtVersion get an entry without a kind. This happens before dinum is
  // stored in dud, so that the record and the apply write the same word.
  if (d.curFmtVersion < DirKindFmtVersion) dinum = DirInodeNum(dinum.inodeNum(deType), 0, deType);
  dud->dinum = dinum;
  dud->gen = gen;
  // Two changes in one block can meet or overlap. The record then covers both areas, and start and
  // spanLen are replaced so that the apply rewrites exactly what was logged. Areas that stay apart
  // leave dud as it was.
  if (other != nullptr && other->blockNum == dud->blockNum) {
    const auto* layout = static_cast<const DirLayout*>(m.dirLayoutP);
    uint16_t start = 0;
    int16_t len = 0;
    if (mergeDirAreas(dud->start, dud->spanLen, other->start, other->spanLen, layout->alignUnit, layout->sectorSize,
                      &start, &len)) {
      dud->start = start;
      dud->spanLen = len;
    }
  }
  BufferDesc* bd = dud->bd;
  LOGASSERT(bd != nullptr);
  const int blockBytes = bd->assigned.nSubblocks * d.subblockSize;
  const int varLen = dirNameLogBytes(dud->name);
  // What the entry leaves free in its span: a span of 64 bytes with an entry of 24 logs 40.
  // applyInsertDir works out the same difference, so the live block and a replayed one are divided
  // alike.
  const int rest = dud->spanLen - dud->entryLen;
  const uint32_t genWord = toBE32(gen);
  if (dirInsertLogType(d) == LogDirInsert64)
    return sg->lfP->append(LogDirInsert64, kind, 0, varLen, lsnOut, DirInsert64LogFormat, &bd->assigned, blockBytes,
                           int64_t(m.inodeNumber()), &m.inodeDAm->recDA, int(dud->start), rest, dud->hashTreeLevel,
                           wordOf(dinum.word0), wordOf(dinum.word1), genWord, varLen, dud->name);
  // The narrow record carries no first inode word; replay sets that word to zero for this type.
  return sg->lfP->append(LogDirInsert32, kind, 0, varLen, lsnOut, DirInsert32LogFormat, &bd->assigned, blockBytes,
                         m.inodeNumber(), &m.inodeDAm->recDA, int(dud->start), rest, dud->hashTreeLevel,
                         wordOf(dinum.word1), genWord, varLen, dud->name);
}

}  // namespace

// ---- Update registration.

Errno DirUpdateDesc::lockBufDesc(FSOperation& op) {
  // A descriptor without a block has nothing to lock, and bd is left untouched. Otherwise success
  // leaves the block held exclusively and its data valid.
  if (blockNum == -1) return E_OK;
  if (Errno rc = op.acquireBuffer(blockNum, lmLX, op.fsOfP, LockBufFlags)) return rc;
  bd = op.activeBuf;
  if (bd->dataValid) return E_OK;
  const Errno rc = bd->makeBufferValid(&op, 0, -1, MBV_SMALL);
  if (rc != E_OK) {
    // A block that could not be read is not kept locked, and bd is cleared so that a later
    // beginUpdate stops at its assertion instead of using a released descriptor.
    op.releaseBuffer(blockNum, 0, lmNL);
    bd = nullptr;
  }
  return rc;
}

// One attempt for the directory block alone. The caller must be ready for E_STALE; beginDirUpdate
// is the form that waits.
Errno DirUpdateDesc::beginUpdate() {
  LOGASSERT(bd != nullptr);
  return beginBlockUpdate(bd, bd->ofP->metadata);
}

Errno DirUpdateDesc::beginDirUpdate() {
  for (;;) {
    const Errno rc = beginUpdate();
    if (rc != E_STALE) return rc;
    bd->ofP->metadata.inodeDAm->waitForMigrate();
  }
}

// Opens the brackets all or none, in the order block, file inode, directory inode, extra block.
// After success the caller must close them with endUpdates or cancelUpdates, passing the same file
// and dirInodeToo, as those two work out anew which inodes were begun.
Errno DirUpdateDesc::beginUpdates(OpenFile* file, unsigned dirInodeToo, BufferDesc* extraBlock) {
  LOGASSERT(bd != nullptr);
  FileMetadata& dir = bd->ofP->metadata;
  // The directory's own inode is begun once, whichever way it is named.
  const bool dirToo = dirInodeToo && (file == nullptr || &file->metadata != &dir);
  // The extra block belongs to the file when one is given, otherwise to the directory; its owner's
  // inode record decides whether it must wait for a move.
  FileMetadata& owner = file != nullptr ? file->metadata : dir;
  for (;;) {
    LLCachedRecAddr* moving = nullptr;
    bool fileBegun = false, dirBegun = false;
    Errno rc = beginUpdate();
    const bool blockBegun = rc == E_OK;
    if (rc == E_STALE) moving = dir.inodeDAm;
    if (rc == E_OK && file != nullptr) {
      rc = file->metadata.beginUpdate();
      if (rc == E_STALE) moving = file->metadata.inodeDAm;
      fileBegun = rc == E_OK;
    }
    if (rc == E_OK && dirToo) {
      rc = dir.beginUpdate();
      if (rc == E_STALE) moving = dir.inodeDAm;
      dirBegun = rc == E_OK;
    }
    if (rc == E_OK && extraBlock != nullptr) {
      rc = beginBlockUpdate(extraBlock, owner);
      if (rc == E_STALE) moving = owner.inodeDAm;
    }
    if (rc == E_OK) {
      // Kept only once every bracket is open, so that endUpdates and cancelUpdates close the extra
      // block's bracket too. A call without an extra block clears an earlier one.
      extra = extraBlock;
      return E_OK;
    }
    // Undone in reverse order, so no bracket of this attempt is still open during the wait below.
    // The extra block needs no cancel here: it is begun last, so a failure means it was not begun.
    if (dirBegun) dir.inodeLoggerP->cancelUpdate();
    if (fileBegun) file->metadata.inodeLoggerP->cancelUpdate();
    if (blockBegun) cancelUpdate();
    if (rc != E_STALE) return rc;
    // A record moves: everything again once it has.
    moving->waitForMigrate();
  }
}

// A block clean at its update's end was written inside it: the apply
// dirties it, and only a spare buffer's give-back writes it before the end
// (the log forced past the records first), since no other write begins
// while the update runs.
void DirUpdateDesc::endUpdate(int64_t lsnA, int64_t lsnB) {
  bd->dataUpdate.endUpdate(lsnA, lsnB, bd->isDirty() ? UpdateLogger::EndForce : UpdateLogger::EndWritten);
}

void DirUpdateDesc::endUpdates(int64_t lsnA, int64_t lsnB, OpenFile* file, unsigned dirInodeToo) {
  FileMetadata& dir = bd->ofP->metadata;
  endUpdate(lsnA, lsnB);
  if (file != nullptr) file->metadata.inodeLoggerP->endUpdate(lsnA, lsnB, 1);
  // The same test as in beginUpdates: when the file is the directory itself, its inode was begun
  // once and must be ended once.
  if (dirInodeToo && (file == nullptr || &file->metadata != &dir)) dir.inodeLoggerP->endUpdate(lsnA, lsnB, 1);
  if (extra != nullptr) extra->dataUpdate.endUpdate(lsnA, lsnB, 1);
}

void DirUpdateDesc::cancelUpdate() { bd->dataUpdate.cancelUpdate(); }

void DirUpdateDesc::cancelUpdates(OpenFile* file, unsigned dirInodeToo) {
  FileMetadata& dir = bd->ofP->metadata;
  cancelUpdate();
  if (file != nullptr) file->metadata.inodeLoggerP->cancelUpdate();
  if (dirInodeToo && (file == nullptr || &file->metadata != &dir)) dir.inodeLoggerP->cancelUpdate();
  if (extra != nullptr) extra->dataUpdate.cancelUpdate();
}

// ---- Records.

bool mergeDirAreas(uint16_t startA, int lenA, uint16_t startB, int lenB, int unitBytes, int sectorBytes,
                   uint16_t* start, int16_t* len) {
  // Areas are half-open byte ranges. With 8-byte units, start 10 and length 32 give 80 to 112, and
  // start 14 and length 24 give 112 to 136. They touch at 112, inside a 512-byte sector, so the
  // result is start 10 and length 56. Two areas meeting at byte 512 are not merged.
  const int a0 = startA * unitBytes, a1 = a0 + lenA;
  const int b0 = startB * unitBytes, b1 = b0 + lenB;
  const bool overlap = a0 < b1 && b0 < a1;
  // Free entries never cross a sector: areas that meet at its boundary
  // stay apart.
  const bool touch = (a1 == b0 && b0 % sectorBytes != 0) || (b1 == a0 && a0 % sectorBytes != 0);
  // The outputs are written only when the areas merge; a caller must not read them after false.
  if (!overlap && !touch) return false;
  const int lo = std::min(a0, b0), hi = std::max(a1, b1);
  LOGASSERT_DATA(hi - lo <= sectorBytes, "dudP->areaLen <= secsize: %d %d", hi - lo, sectorBytes);
  *start = uint16_t(lo / unitBytes);
  *len = int16_t(hi - lo);
  return true;
}

LogRecordType dirInsertLogType(const StripeGroupDesc& d) {
  return d.diskAddrSize == WIDEDASIZE ? LogDirInsert64 : LogDirInsert32;
}

// Rounds the length up to even: "abc" gives 4, its zero byte included, and "ab" gives 2, without
// it. The result is also the number of bytes read from name, so it must not reach beyond the zero
// byte.
int dirNameLogBytes(const char* name) { return (int(strlen(name)) + 1) & ~1; }

Errno logInsertDir(FSOperation& op, DirUpdateDesc* dud, DirInodeNum dinum, uint32_t gen, CompoundLogRecordKind kind,
                   int64_t* lsnOut, const DirUpdateDesc* other) {
  return logEntry(op, dud, dinum, gen, kind, lsnOut, other);
}

// A replacement is logged as an insert record, and replay does not tell the two apart: it writes
// the entry over the named area, whatever was there.
Errno logReplaceDir(FSOperation& op, DirUpdateDesc* dud, DirInodeNum dinum, uint32_t gen,
                    CompoundLogRecordKind kind, int64_t* lsnOut, const DirUpdateDesc* other) {
  return logEntry(op, dud, dinum, gen, kind, lsnOut, other);
}

// The record names only the freed area, not the entry's name, so start and spanLen must be current
// when it is written. If the block was unlocked since the lookup, adjustDeleteDir has to refresh
// them first.
Errno logDeleteDir(FSOperation& op, DirUpdateDesc* dud, CompoundLogRecordKind kind, int64_t* lsnOut) {
  OpenFile* f = op.fsOfP;
  FileMetadata& m = f->metadata;
  StripeGroup* sg = f->sgP;
  BufferDesc* bd = dud->bd;
  LOGASSERT(bd != nullptr);
  const int blockBytes = bd->assigned.nSubblocks * sg->sgDesc.subblockSize;
  const Errno rc = sg->lfP->append(LogDirDelete, kind, 0, 0, lsnOut, DirDeleteLogFormat, &bd->assigned, blockBytes,
                                   m.inodeNumber(), &m.inodeDAm->recDA, int(dud->start), int(dud->spanLen));
  LOGASSERT_DATA(rc == E_OK || rc == E_PANIC, "logDeleteDir: rc %d", rc);
  return rc;
}

// ---- Applies.

Errno applyInsertDir(FSOperation& op, DirUpdateDesc* dud, bufmgr::Buffer** spare, unsigned giveBack) {
  Direct dir;
  if (Errno rc = accessForApply(op, dud, &dir, spare)) return rc;
  // The level went into the record and replay hands it to the block, so it must still be the level
  // the block has.
  LOGASSERT(dir.hashTreeLevel() == dud->hashTreeLevel);
  const int deType = entryTypeOf(op.fsOfP);
  const Errno rc = dir.dinsert(dud->name, dud->hash, FileUID{0, dud->dinum.inodeNum(deType), dud->gen},
                               dud->dinum.getMode(deType), dud->start, int16_t(dud->spanLen - dud->entryLen));
  // The record is already in the log, so an entry that does not fit the logged area cannot be
  // reported as an ordinary error.
  LOGASSERT_DATA(rc == E_OK, "applyInsertDir: rc %d", rc);
  return applied(op, dud, spare, giveBack);
}

Errno applyDeleteDir(FSOperation& op, DirUpdateDesc* dud, unsigned* emptyOut, bufmgr::Buffer** spare,
                     unsigned giveBack) {
  Direct dir;
  if (Errno rc = accessForApply(op, dud, &dir, spare)) return rc;
  LOGASSERT(dir.hashTreeLevel() == dud->hashTreeLevel);
  const Errno rc = dir.ddelete(dud->name, dud->hash, dud->start, dud->spanLen);
  LOGASSERT_DATA(rc == E_OK, "applyDeleteDir: rc %d", rc);
  *emptyOut = unsigned(dir.dempty(Direct::EmptyWithoutOverflow, -1));
  // The test for emptiness comes before this step, because a give-back detaches the buffer that
  // dir looks at.
  return applied(op, dud, spare, giveBack);
}

Errno applyReplaceDir(FSOperation& op, DirUpdateDesc* dud, bufmgr::Buffer** spare, unsigned giveBack) {
  Direct dir;
  if (Errno rc = accessForApply(op, dud, &dir, spare)) return rc;
  // prepChangeDotDot puts level 0 in dud for ".." without asking the block, so a block 0 of
  // another level is accepted for that one name.
  LOGASSERT(dir.hashTreeLevel() == dud->hashTreeLevel || (dud->hashTreeLevel == 0 && strcmp(dud->name, "..") == 0));
  const int deType = entryTypeOf(op.fsOfP);
  const Errno rc = dir.dupdate(dud->name, dud->hash, FileUID{0, dud->dinum.inodeNum(deType), dud->gen},
                               dud->dinum.getMode(deType), dud->start, dud->spanLen);
  LOGASSERT_DATA(rc == E_OK, "applyReplaceDir: rc %d", rc);
  return applied(op, dud, spare, giveBack);
}

// ---- Preparation.

Errno prepDeleteDir(FSOperation& op, const char* name, uint32_t hash, int64_t block, DirUpdateDesc* dud,
                    FileUID* out, LockModeEnum* modeOut, unsigned release) {
  // Only the pointer is kept: the name must stay alive and unchanged until the delete has been
  // applied.
  dud->name = name;
  dud->hash = hash;
  if (Errno rc = lookupDirEntry(op, name, hash, block, out, modeOut, dud)) return rc;
  if (dud->bd->addrDirty) {
    // The delete's record must name the block the directory names.
    op.relAllBuffers(0);
    return flushWholeFile(op.fsOfP, FF_DATA_ONLY);
  }
  // With release set, the entry's place is only a hint from here on, since others can change the
  // block before it is locked again.
  if (release) op.releaseBuffer(dud->blockNum, 0, lmNL);
  return E_OK;
}

// Finds the entry again after its block was unlocked and refreshes its place in dud. The block is
// released again on the way out, on success as well as when the name is missing.
Errno adjustDeleteDir(FSOperation& op, DirUpdateDesc* dud) {
  Direct dir;
  BufferDesc* bd = nullptr;
  if (Errno rc = accessDir(op, dud->blockNum, 1, &bd, &dir, nullptr, 1)) return rc;
  FileUID found;
  int64_t overflow = -1;
  Errno rc = dir.dquery(dud->name, dud->hash, &found, &dud->start, &dud->entryLen, &dud->spanLen, &overflow);
  if (rc == E_NOENT) {
    // A split moved the name meanwhile: to the block its hash names now.
    op.releaseBuffer(dud->blockNum, 0, lmNL);
    int64_t b = -1;
    LockModeEnum mode = lmNL;
    rc = accessHashBucket(op, dud->hash, &b, &mode);
    LOGASSERT(rc != E_WOULDBLOCK);
    if (rc != E_OK) return rc;
    if ((rc = accessDir(op, b, 1, &bd, &dir, nullptr, 1)) != E_OK) return rc;
    // Set before the second query, so that the release at the end lets go of the new block and not
    // of the one already released.
    dud->blockNum = b;
    rc = dir.dquery(dud->name, dud->hash, &found, &dud->start, &dud->entryLen, &dud->spanLen, &overflow);
  }
  // The descriptor and the level change only when the name was found, and together, so that they
  // describe the same block.
  if (rc == E_OK) {
    dud->bd = bd;
    dud->hashTreeLevel = dir.hashTreeLevel();
  }
  op.releaseBuffer(dud->blockNum, 0, lmNL);
  return rc;
}

// The ".." entry lies in block 0 and is looked up by checkDotDot, which is given the parent it
// should name. Until logReplaceDir stores the new parent, dinum holds the old one and gen is 0.
Errno prepChangeDotDot(FSOperation& op, FileUID oldParent, DirUpdateDesc* dud, unsigned release) {
  dud->name = "..";
  dud->hash = foldName("..");
  dud->blockNum = 0;
  dud->hashTreeLevel = 0;
  dud->gen = 0;
  dud->dinum = DirInodeNum(oldParent.inodeNum, 0x4000, entryTypeOf(op.fsOfP));
  Direct dir;
  if (Errno rc = accessDir(op, 0, 1, &dud->bd, &dir, nullptr, 1)) return rc;
  const Errno rc = dir.checkDotDot(oldParent, &dud->start, &dud->entryLen);
  // The entry is rewritten in place, so its span is just its own length and the record logs no
  // free bytes behind it.
  if (rc == E_OK) dud->spanLen = dud->entryLen;
  // A failure releases the block whatever the caller asked; success without release leaves it held
  // for the caller.
  if (rc != E_OK || release) op.releaseBuffer(0, 0, lmNL);
  return rc;
}

// ---- Spare buffers.

Errno releaseSpareBuffer(FSOperation& op, BufferDesc* bd, bufmgr::Buffer** spare, unsigned giveBack) {
  // Does nothing when the caller has no place for a spare, already holds one or did not ask for a
  // give-back; the block then keeps its buffer.
  if (spare == nullptr || *spare != nullptr || !giveBack) return E_OK;
  StripeGroup* sg = op.fsOfP->sgP;
  if (bd->isDirty()) {
    // The block goes to disk now, after every record of it.
    Errno rc = E_OK;
    LogFile* lf = sg->lfP;
    if (lf != nullptr) {
      // Write-ahead order: the log is forced up to its last record, which covers those of this
      // block, before the block itself is written. Otherwise a crash could leave a change on disk
      // without its record.
      const int64_t last = lf->getLastLsn();
      ThMutexHolder h(&lf->mutex);
      rc = lf->forceHaveLock(last);
    }
    if (rc == E_OK) rc = bd->writeForLogWrap();
    if (rc != E_OK) {
      sg->SGPanic(rc, __FILE__, __LINE__);
      return E_PANIC;
    }
  }
  ThMutexHolder h(&globalFS->prefetchListMutex);
  *spare = bd->dataBufP;
  // The buffer now belongs to the holder of spare. With dataValid cleared, the next user has to
  // read the block from disk, which is why a dirty one had to be written above.
  bd->dataBufP = nullptr;
  bd->dataValid = 0;
  return E_OK;
}
