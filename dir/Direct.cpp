// A directory block's binding and formatting, its entries' fields, its hash
// table and the space of its entries: the free list and the sector rule.
//
// Every reference taken from the block is checked before it is followed
// (freeRefOK, the entry checks): what the free-list operations write lies
// inside the entry area, and they check the members they will change before
// they change any, so that an operation on a damaged block fails without
// changing it.

#include <cstring>

#include "classes/basic/BitUtil.h"
#include "classes/basic/LogAssert.h"
#include "classes/basic/Trace.h"
#include "dir/Direct.h"

namespace {

constexpr uint32_t TRC_DIR_LAYOUT_REFUSED = 0x3C4D0001u;  // block size, unit, sector

}  // namespace

// ---- The packed kind and inode number.

uint32_t DirInodeNum::kindOf(unsigned mode) {
  // Only the type bits count: mode 0x81A4 gives 0x8000, hence DirKindFile. Mode 0 and other types
  // such as devices share DirKindOther, which modeOfKind turns back into 0.
  switch (mode & 0xF000) {
    case 0x8000: return DirKindFile;
    case 0x4000: return DirKindDirectory;
    case 0xA000: return DirKindSymlink;
    default: return DirKindOther;
  }
}

// The narrow form shares one word between kind and inode, so inode bits above DirNarrowInodeMask
// are dropped without an error. A caller therefore asks representable first, as dmkdir does. The
// reading methods need the same deType that was used here.
void DirInodeNum::set(uint32_t inode, unsigned mode, int deType) {
  const uint32_t kind = kindOf(mode) << DirKindShift;
  if (deType == DirEntryWide) {
    word0.set(kind);
    word1.set(inode);
  } else {
    word0.set(0);
    word1.set((inode & DirNarrowInodeMask) | kind);
  }
}

unsigned DirInodeNum::getMode(int deType) const {
  const uint32_t w = deType == DirEntryWide ? word0.get() : word1.get();
  return modeOfKind(w >> DirKindShift);
}

uint32_t DirInodeNum::inodeNum(int deType) const {
  return deType == DirEntryWide ? word1.get() : word1.get() & DirNarrowInodeMask;
}

// ---- Binding.

Errno Direct::dinitContig(const DirLayout* layout, const DirFsFacts& fs, FileUID dir, int64_t blockNum,
                          char* data, int length, unsigned check) {
  layout_ = layout;
  fs_ = fs;
  dirInode_ = dir.inodeNum;
  snapId_ = dir.snapId;
  blockNum_ = blockNum;
  data_ = data;
  len_ = 0;
  if (layout == nullptr || data == nullptr || length < DirHeaderBytes) return E_INVAL;
  // Memory shorter than a block is accepted. len_ then bounds what may be touched, and areaEnd and
  // slotRef compare against it because the header can describe more than was read.
  len_ = length < layout->dirBlockSize ? length : layout->dirBlockSize;
  if (!layout->serves()) {
    // The mount refuses such a descriptor (and reports it): nothing reaches here.
    TRACE(TRC_FS, 1, TRC_DIR_LAYOUT_REFUSED, uint32_t(layout->dirBlockSize), uint32_t(layout->alignUnit),
          uint32_t(layout->sectorSize));
    return E_METADATA;
  }
  // A block about to be formatted holds no valid header yet, so its caller binds with check 0 and
  // then runs init.
  if (check)
    if (const int rc = checkHeader()) return invalidDirBlock(fs_.volume, dirUID(), blockNum_, hdr(), 0, rc);
  return E_OK;
}

// ---- Formatting.

Errno Direct::init(int oldSize, int newSize) {
  const DirLayout& l = *layout_;
  LOGASSERT(newSize > 0 && newSize <= len_ && newSize > oldSize && newSize % l.sectorSize == 0);
  const int w = l.slotBytes();
  // Slots for as many average entries (a 12-byte name) as the block holds,
  // rounded up to a power of two.
  const int per = w + l.entryLength(12);
  const int n = (newSize - DirHeaderBytes + per - 1) / per;
  // This gives the power of two strictly above n: for n = 100, CNTLZ32 is 25 and p is 128, while n
  // = 128 already gives 256.
  const int p = 1 << (32 - CNTLZ32(unsigned(n)));
  const int tab = (newSize - p * w) & l.alignMask;
  // The mask can only move tab down, so the slot count is taken again from the space really left;
  // it is never below p and uses up the bytes the alignment gained.
  const int slots = (newSize - tab) / w;
  DirBlockHeaderRec* h = hdr();
  if (oldSize == 0) {
    memset(data_, 0, DirHeaderBytes);
    h->magic.set(DIRBLOCK_MAGIC);
    h->size.set(uint16_t(newSize / unit()));
    h->alignShift = uint8_t(l.alignLog2);
    h->overflowBlockNum.set(DirNoOverflow);
    h->nHashTabEntries.set(uint16_t(slots));
    h->hashTabRef.set(uint16_t(tab / unit()));
    memset(at(tab), 0, size_t(newSize - tab));
    // The header must already hold the new hashTabRef, because freeEntry takes the end of the
    // entry area from it. The area itself needs no clearing, since freeBlock cuts it so that no
    // leftover bytes are read as neighbours.
    return freeBlock(firstEntry(), tab);
  }
  LOGASSERT(oldSize == sizeBytes());
  const int oldTab = hashTabOffset();
  // Entries may lie right up to the old table, so the new table must not start before it.
  LOGASSERT(tab >= oldTab);
  const int entries = h->nEntries.get();
  h->size.set(uint16_t(newSize / unit()));
  h->nHashTabEntries.set(uint16_t(slots));
  h->hashTabRef.set(uint16_t(tab / unit()));
  // The old table has to become free entries before rehash, which walks the area by address up to
  // the new table and would otherwise read old slots as entries. The count saved above shows that
  // the walk met the same number of used entries.
  if (Errno rc = freeBlock(oldTab, tab)) return rc;
  if (Errno rc = rehash()) return rc;
  LOGASSERT(h->nEntries.get() == entries);
  return E_OK;
}

Errno Direct::dmkdir(int size, FileUID parent) {
  if (parent.inodeNum != INVALID_INODE_NUMBER && !DirInodeNum::representable(parent.inodeNum, layout_->entryType))
    return E_INVAL;
  if (Errno rc = init(0, size)) return rc;
  if (parent.inodeNum == INVALID_INODE_NUMBER) return E_OK;
  const int len = layout_->entryLength(2);
  int off = 0;
  int16_t rest = 0;
  const Errno rc = allocEntry(len, &off, &rest, AllocFirstFit, 0);
  LOGASSERT(rc == E_OK);
  const unsigned mode = fs_.curFmtVersion < DirKindFmtVersion ? 0 : 0x4000;
  writeEntry(off, len, "..", 2, DirInodeNum(parent.inodeNum, mode, layout_->entryType), hashTreeLevel());
  // This follows writeEntry, which stores a zero generation. The entry then goes straight into
  // slot 0, where checkDotDot expects it, without its name being hashed.
  setEntryGen(off, parent.gen);
  insert(0, off);
  return E_OK;
}

// ---- Entries.

int Direct::nameLengthAt(int off) const {
  const int from = off + fixed();
  int bound = len_ - from;
  // The extra byte leaves room for the terminating zero: a name of MAX_DIR_NAME bytes passes,
  // while one byte more fills the bound without a zero and gives -1.
  if (bound > MAX_DIR_NAME + 1) bound = MAX_DIR_NAME + 1;
  if (bound <= 0) return -1;
  const int n = int(strnlen(data_ + from, size_t(bound)));
  return n == bound ? -1 : n;
}

void Direct::writeEntry(int off, int len, const char* name, int nameLen, const DirInodeNum& in, int level) {
  uint8_t* e = at(off);
  if (wide()) {
    memcpy(e, &in.word0, 4);
    memcpy(e + 4, &in.word1, 4);
  } else {
    memcpy(e, &in.word1, 4);
  }
  putBE16(e + fixed() - 4, 0);
  putBE16(e + fixed() - 2, uint16_t((level & DirHashLevelMask) << DirEntryLevelShift));
  memcpy(e + fixed(), name, size_t(nameLen));
  // The name's zero and the bytes up to the length byte.
  memset(e + fixed() + nameLen, 0, size_t(len - fixed() - nameLen));
  // Used and free entries both end in their length in units less one, so freeEntry can step back
  // from an entry to the one before it. With 8-byte units, a 24-byte entry stores 2.
  e[len - 1] = uint8_t(len / unit() - 1);
}

// ---- Slots.

void Direct::setSlotRef(uint32_t s, uint16_t ref) {
  const int w = layout_->slotBytes();
  const int o = hashTabOffset() + int(s) * w;
  LOGASSERT(s < hdr()->nHashTabEntries.get() && o + w <= len_);
  if (w == 1)
    *at(o) = uint8_t(ref);
  else
    putBE16(at(o), ref);
}

// The entry becomes the head of its chain: its link takes the slot's old reference before the slot
// is overwritten, or the rest of the chain would be lost. The level bits beside the link are kept.
// Duplicates are not looked for here.
void Direct::insert(uint32_t slot, int off) {
  const uint16_t levelBits = entryLevelNext(off) & uint16_t(~DirNextRefMask);
  setEntryLevelNext(off, levelBits | slotRef(slot));
  setSlotRef(slot, uint16_t(off / unit()));
  hdr()->nEntries.set(uint16_t(hdr()->nEntries.get() + 1));
}

Errno Direct::rehash() {
  const int tab = hashTabOffset();
  const int tableBytes = hdr()->nHashTabEntries.get() * layout_->slotBytes();
  // A block longer than the memory it was read into has no table to build.
  if (tab + tableBytes > len_) return damaged(2040, tab);
  memset(at(tab), 0, size_t(tableBytes));
  hdr()->nEntries.set(0);
  // The walk goes by address and ignores the old chains, so it also works when these are stale.
  // insert overwrites each used entry's link and counts nEntries up again from zero.
  for (int off = firstEntry(); off < tab;) {
    Entry e;
    if (const int c = entryAt(off, &e)) return damaged(c, off);
    if (!e.free) insert(hashInternal(foldName(entryName(off))), off);
    off += e.len;
  }
  return E_OK;
}

// ---- Free entries.

void Direct::setFreeLen(int off, int len) {
  // The length is kept at both ends, for walking forward and for merging backward; freeEntry
  // reports damage when the copies differ. In an 8-byte free entry both are the same byte.
  const uint8_t units = uint8_t(len / unit() - 1);
  at(off)[7] = units;
  at(off)[len - 1] = units;
}

void Direct::markFree(int off) {
  uint8_t* f = at(off);
  f[0] = DirFreeMark;
  f[1] = 0;
  f[6] = 0;
}

bool Direct::freeRefOK(uint16_t ref) const {
  const int o = ref * unit();
  return ref != 0 && o >= firstEntry() && o + DirFreeEntryBytes <= areaEnd() && isFreeAt(o);
}

// A link writes to the head and, at the list's tail, to the last entry, which the head's back
// reference names. An empty list needs neither.
bool Direct::canLink() const {
  const uint16_t h = hdr()->freeListHead.get();
  return h == 0 || (freeRefOK(h) && freeRefOK(freePrev(h * unit())));
}

bool Direct::canUnlink(int off) const {
  const uint16_t h = hdr()->freeListHead.get();
  const uint16_t prev = freePrev(off), next = freeNext(off);
  if (!freeRefOK(prev) || (next != 0 && !freeRefOK(next))) return false;
  return h == off / unit() || freeRefOK(h);
}

// Forward links end in 0, but the head's back link names the tail, so both ends are reached
// without a walk; a sole entry names itself. Putting 20 before head 10 with tail 30 gives 20 next
// 10 and prev 30, then 10 prev 20. The caller has run canLink.
void Direct::linkFree(int off, InsertWhere where) {
  DirBlockHeaderRec* h = hdr();
  const uint16_t me = uint16_t(off / unit());
  const uint16_t head = h->freeListHead.get();
  if (head == 0) {
    setFreePrev(off, me);
    setFreeNext(off, 0);
    h->freeListHead.set(me);
    return;
  }
  const int headOff = head * unit();
  const uint16_t tail = freePrev(headOff);
  if (where == FreeToHead) {
    setFreeNext(off, head);
    setFreePrev(off, tail);
    setFreePrev(headOff, me);
    h->freeListHead.set(me);
  } else {
    setFreePrev(off, tail);
    setFreeNext(off, 0);
    setFreeNext(tail * unit(), me);
    setFreePrev(headOff, me);
  }
}

void Direct::unlinkFree(int off) {
  DirBlockHeaderRec* h = hdr();
  const uint16_t me = uint16_t(off / unit());
  const uint16_t prev = freePrev(off), next = freeNext(off);
  if (h->freeListHead.get() == me)
    h->freeListHead.set(next);
  else
    setFreeNext(prev * unit(), next);
  // If the head was removed, its successor inherits the reference to the tail. If the tail was
  // removed, the head takes the new tail instead. A list left empty needs no more than its zero
  // head.
  if (next != 0)
    setFreePrev(next * unit(), prev);
  else if (h->freeListHead.get() != 0)
    setFreePrev(h->freeListHead.get() * unit(), prev);
}

// With FreeSpanOnly the same merge is computed without a write, so a caller can learn the span
// beforehand. For 512-byte sectors and 8-byte units, freeing 24 bytes at 600 between free entries
// of 32 at 568 and 40 at 624 gives start 71 and length 96.
Errno Direct::freeEntry(int offset, int len, InsertWhere where, uint16_t* spanStartOut, int16_t* spanLenOut) {
  const int u = unit(), S = layout_->sectorSize, first = firstEntry(), tab = hashTabOffset();
  LOGASSERT(offset % u == 0 && len % u == 0 && len >= DirFreeEntryBytes && offset >= first &&
            offset + len <= areaEnd() && offset / S == (offset + len - 1) / S);
  int off = offset, total = len;
  // 1. A free entry before it in its sector takes it in.
  bool merged = false;
  if (off > first && off % S != 0) {
    const int before = (*at(off - 1) + 1) * u;
    const int from = off - before;
    if (from >= first && from / S == (off - 1) / S && isFreeAt(from)) {
      if (freeLen(from) != before) return damaged(205, from);
      off = from;
      total += before;
      merged = true;
    }
  }
  // 2. A free entry after it in its sector is taken in.
  int next = 0, nextLen = 0;
  const int end = off + total;
  if (end + DirFreeEntryBytes <= tab && end % S != 0 && isFreeAt(end)) {
    nextLen = freeLen(end);
    if (end + nextLen > areaEnd() || end / S != (end + nextLen - 1) / S) return damaged(206, end);
    if (*at(end + nextLen - 1) + 1 != nextLen / u) return damaged(205, end);
    next = end;
  }
  if (where != FreeSpanOnly) {
    // Every member the changes touch, checked before the first change.
    if ((!merged && !canLink()) || (next != 0 && !canUnlink(next)))
      return damaged(1040, next != 0 ? next : off);
    // A free entry that took the span in is already on the list and keeps its place there, so
    // where matters only without such a merge.
    if (!merged) {
      markFree(off);
      linkFree(off, where);
    }
    setFreeLen(off, total);
    if (next != 0) {
      unlinkFree(next);
      setFreeLen(off, total + nextLen);
    }
  }
  total += nextLen;
  *spanStartOut = uint16_t(off / u);
  *spanLenOut = int16_t(total);
  return E_OK;
}

Errno Direct::freeBlock(int from, int to) {
  const int S = layout_->sectorSize;
  // Each piece stops at a sector boundary, as no entry may cross one. With 512-byte sectors, 400
  // to 1200 becomes 400-512, 512-1024 and 1024-1200.
  for (int o = from; o < to;) {
    const int end = (o / S + 1) * S < to ? (o / S + 1) * S : to;
    uint16_t start = 0;
    int16_t len = 0;
    if (Errno rc = freeEntry(o, end - o, FreeToTail, &start, &len)) return rc;
    o = end;
  }
  return E_OK;
}

Errno Direct::allocEntry(int len, int* offsetOut, int16_t* restOut, AllocHow how, uint16_t start) {
  const int u = unit();
  LOGASSERT(len > 0 && len % u == 0);
  const int maxSteps = unitsInBlock();
  int found = 0, foundLen = 0, prefix = 0, steps = 0;
  for (uint16_t ref = hdr()->freeListHead.get(); ref != 0 && found == 0;) {
    const int o = ref * u;
    if (!freeRefOK(ref)) return damaged(1040, o);
    // A list that loops would never reach 0; it cannot have more members than the block has units.
    if (++steps > maxSteps) return damaged(21, o);
    const int fl = freeLen(o);
    if (o + fl > areaEnd()) return damaged(1206, o);
    if (how == AllocAt) {
      const int s = start * u;
      if (s >= o && s < o + fl) {
        prefix = s - o;
        // Free entries do not overlap, so no later one can hold start and the search ends here.
        if (fl < len + prefix) return E_FBIG;
        found = o;
      }
    } else if (fl >= len) {
      found = o;
    }
    foundLen = fl;
    ref = freeNext(o);
  }
  if (found == 0) return E_FBIG;
  // With 8-byte units, AllocAt for 24 bytes at unit 73 in a free entry of 96 at 568 has prefix 16
  // and need 40. The entry goes to 584, 56 bytes stay free at 608, and the 16 at 568 are freed
  // again.
  const int need = len + prefix;
  if (how == AllocQuery) {
    *offsetOut = found;
    *restOut = int16_t(foundLen - len);
    return E_OK;
  }
  if (!canUnlink(found) || !canLink()) return damaged(1040, found);
  DirBlockHeaderRec* h = hdr();
  if (foundLen == need) {
    unlinkFree(found);
  } else {
    // The remainder takes the free entry's place in the list.
    const int rest = found + need;
    const uint16_t fr = uint16_t(found / u), rr = uint16_t(rest / u);
    const uint16_t prev = freePrev(found), next = freeNext(found);
    LOGASSERT(foundLen - need >= DirFreeEntryBytes);
    markFree(rest);
    setFreeLen(rest, foundLen - need);
    // A sole free entry names itself as tail, so its remainder must do the same. The head is
    // updated before the last step below, which reaches the tail reference through it.
    setFreePrev(rest, prev == fr ? rr : prev);
    setFreeNext(rest, next);
    if (h->freeListHead.get() == fr)
      h->freeListHead.set(rr);
    else
      setFreeNext(prev * u, rr);
    if (next != 0)
      setFreePrev(next * u, rr);
    else
      setFreePrev(h->freeListHead.get() * u, rr);
  }
  // Only the length byte is set here. Without a prefix the first byte still carries the free mark
  // until the caller writes the entry.
  const int entry = found + prefix;
  *at(entry + len - 1) = uint8_t(len / u - 1);
  if (prefix > 0) {
    // The part before start goes back to the list's tail; the entry's first
    // bytes no longer read as free while it does.
    at(entry)[0] = 0;
    at(entry)[1] = 0;
    uint16_t s = 0;
    int16_t l = 0;
    if (Errno rc = freeEntry(found, prefix, FreeToTail, &s, &l)) return rc;
  }
  *offsetOut = entry;
  *restOut = int16_t(foundLen - need);
  return E_OK;
}
