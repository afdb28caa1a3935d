// The checks of a directory block (header, entries, free list, counts and
// hash chains) and the two reports that mark a block invalid in the error
// log. The checks only read. The daemon logs the reports as error event 111
// ("Invalid disk data structure"); the kernel side's build traces them.

#include <cstring>

#include "classes/basic/Trace.h"
#include "dir/Direct.h"
#ifndef _KERNEL
#include "fs/fserrlog.h"
#endif

namespace {

constexpr uint32_t TRC_DIR_INVALID_BLOCK = 0x3C4D0002u;  // inode, snap, block, code, detail
constexpr uint32_t TRC_DIR_OTHER_ERROR = 0x3C4D0003u;    // detail, the six values
constexpr uint32_t InvalidBlockSense = 201;
constexpr const char* NoVolume = "NULL_sgNameP";
// Units in a block at most (a 32768-byte block of 16-byte units).
constexpr int MaxBlockUnits = MaxDirBlockBytes / 16;

}  // namespace

Errno invalidDirBlock(const char* volume, FileUID dir, int64_t blockNum, const DirBlockHeaderRec* h, int code,
                      int detail) {
  // The header's first five words as they lie in the block.
  uint32_t w[5];
  memcpy(w, h, sizeof w);
  TRACE(TRC_FS, 1, TRC_DIR_INVALID_BLOCK, dir.inodeNum, uint32_t(dir.snapId), uint32_t(blockNum), uint32_t(code),
        uint32_t(detail));
#ifndef _KERNEL
  LogFSError(FSErrDirBlock, volume != nullptr ? volume : NoVolume, "4 4 4 4 4 4 44444", InvalidBlockSense,
             dir.inodeNum, uint32_t(dir.snapId), uint32_t(blockNum), uint32_t(code), uint32_t(detail), w[0], w[1],
             w[2], w[3], w[4]);
#else
  (void)volume;
#endif
  return E_METADATA;
}

Errno otherDirBlockErrors(const char* volume, DirError detail, int v1, int v2, unsigned a, unsigned b, unsigned c,
                          unsigned d) {
  TRACE(TRC_FS, 1, TRC_DIR_OTHER_ERROR, uint32_t(detail), uint32_t(v1), uint32_t(v2), a, b, c, d);
#ifndef _KERNEL
  LogFSError(FSErrDirBlock, volume != nullptr ? volume : NoVolume, "4 4 4 4444", uint32_t(detail), uint32_t(v1),
             uint32_t(v2), a, b, c, d);
#else
  (void)volume;
#endif
  return E_METADATA;
}

Errno Direct::damaged(const Damage& d) {
  return invalidDirBlock(fs_.volume, dirUID(), blockNum_, hdr(), d.code, E_METADATA);
}

int Direct::checkHeaderMinimal() const { return dirCheckHeaderMinimal(*layout_, data_, len_); }

int Direct::checkHeader() const { return dirCheckHeader(*layout_, data_, len_); }

int Direct::checkEntry(int o) const {
  if (o <= 0) return 101;
  if (o >= hashTabOffset()) return 102;
  if (o + fixed() >= len_) return 106;
  if (*at(o) & DirFreeMark) return 103;
  const int nameLen = nameLengthAt(o);
  if (nameLen == 0) return 107;
  // A name without its end within 255 bytes makes an entry longer than any.
  if (nameLen < 0) return 104;
  const int len = layout_->entryLength(nameLen);
  const int S = layout_->sectorSize;
  if (len > S) return 104;
  if (o + len > len_) return 106;
  if (*at(o + len - 1) != len / unit() - 1) return 105;
  if (o % S + len > S) return 106;
  return 0;
}

int Direct::checkFree(int o) const {
  if (o <= 0) return 201;
  if (o >= hashTabOffset()) return 202;
  if (o + DirFreeEntryBytes > len_) return 206;
  if (!(*at(o) & DirFreeMark)) return 203;
  const int len = freeLen(o);
  const int S = layout_->sectorSize;
  if (len > S) return 204;
  if (o + len > len_) return 206;
  if (*at(o + len - 1) != at(o)[7]) return 205;
  if (o % S + len > S) return 206;
  return 0;
}

int Direct::checkMinimal() const {
  if (const int rc = checkHeaderMinimal()) return rc;
  for (int off = firstEntry(); off < hashTabOffset();) {
    Entry e;
    if (const int c = entryAt(off, &e)) return c;
    off += e.len;
  }
  return 0;
}

int Direct::checkFreeList(int nFree) const {
  const int u = unit();
  const uint16_t head = hdr()->freeListHead.get();
  int count = 0;
  uint16_t last = 0;
  for (uint16_t ref = head; ref != 0;) {
    const int o = ref * u;
    if (o >= len_) return 1040;
    if (const int c = checkFree(o)) return 1000 + c;
    const uint16_t prev = freePrev(o);
    if (prev * u >= len_) return 1140;
    if (count > 0 && prev != last) return 10;
    const uint16_t next = freeNext(o);
    if (next * u >= len_) return 1240;
    last = ref;
    // More members than free entries: the list goes round.
    if (++count > nFree) return 21;
    ref = next;
  }
  if (head != 0 && freePrev(head * u) != last) return 11;
  if (count != nFree) return 21;
  return 0;
}

int Direct::checkChains(const uint8_t* usedAt, int nUsed) const {
  const int u = unit();
  const int slots = hdr()->nHashTabEntries.get();
  if (hashTabOffset() + slots * layout_->slotBytes() > len_) return 2040;
  int reached = 0;
  for (int s = 0; s < slots; s++) {
    uint16_t ref = slotRef(uint32_t(s));
    if (ref * u >= len_) return 2140;
    while (ref != 0) {
      const int o = ref * u;
      // A member that is no entry of the walk lies in no chain rightly.
      if (!usedAt[ref] || hashInternal(foldName(entryName(o))) != uint32_t(s)) return 31;
      const uint16_t next = entryLevelNext(o) & DirNextRefMask;
      if (next * u >= len_) return 2240;
      if (++reached > nUsed) return 32;
      ref = next;
    }
  }
  return reached != hdr()->nEntries.get() ? 32 : 0;
}

int Direct::check() const {
  if (const int rc = checkHeader()) return rc;
  uint8_t usedAt[MaxBlockUnits] = {};
  int nUsed = 0, nFree = 0, off = firstEntry();
  const int tab = hashTabOffset();
  while (off < tab) {
    Entry e;
    if (const int c = entryAt(off, &e)) return c;
    if (e.free) {
      nFree++;
    } else {
      nUsed++;
      usedAt[off / unit()] = 1;
    }
    off += e.len;
  }
  if (off != tab) return 20;
  if (const int c = checkFreeList(nFree)) return c;
  if (hdr()->nEntries.get() != nUsed) return 22;
  return checkChains(usedAt, nUsed);
}
