// The name operations of a directory block: search, reserve, insert, query,
// delete, update, the ".." check, emptiness, split, the readers of all
// entries, and the rebuild and the insert and delete forms of log replay.

#include <cstring>

#include "classes/basic/LogAssert.h"
#include "dir/Direct.h"

namespace {

// n bytes at a and b equal. Names of one directory often share their
// start (file0001, file0002): the last bytes are compared first.
inline bool sameBytes(const char* a, const char* b, int n) {
  // The tail word is compared first, then whole words from the front. The loop may stop short of
  // the end because the tail covers what is left: with n = 13 the tail is bytes 5 to 12, and the
  // loop compares only bytes 0 to 7.
  if (n >= 8) {
    uint64_t x, y;
    memcpy(&x, a + n - 8, 8);
    memcpy(&y, b + n - 8, 8);
    if (x != y) return false;
    for (int i = 0; i + 8 < n; i += 8) {
      memcpy(&x, a + i, 8);
      memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    return true;
  }
  // Two words that may overlap cover 4 to 7 bytes: with n = 5 they are bytes 1 to 4 and 0 to 3.
  if (n >= 4) {
    uint32_t x, y, z, w;
    memcpy(&x, a + n - 4, 4);
    memcpy(&y, b + n - 4, 4);
    memcpy(&z, a, 4);
    memcpy(&w, b, 4);
    return x == y && z == w;
  }
  for (int i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

// The length of a name an entry can hold; -1 for none or one over 255 bytes.
int nameLength(const char* name) {
  // The scan stops after MAX_DIR_NAME + 1 bytes, so an overlong name is recognised without looking
  // for its end.
  const int n = int(strnlen(name, MAX_DIR_NAME + 1));
  return n == 0 || n > MAX_DIR_NAME ? -1 : n;
}

}  // namespace

// Returns 0 or a damage code that callers pass to damaged(). The length is filled in only after
// the piece has passed its check, so a caller must not step by e->len after a nonzero return.
int Direct::entryAt(int off, Entry* e) const {
  if (off >= len_) return 40;
  e->offset = off;
  e->free = off > 0 && isFreeAt(off);
  if (e->free) {
    if (const int c = checkFree(off)) return c;
    e->len = freeLen(off);
    e->nameLen = 0;
    return 0;
  }
  if (const int c = checkEntry(off)) return c;
  e->nameLen = nameLengthAt(off);
  e->len = layout_->entryLength(e->nameLen);
  return 0;
}

// An entry may end exactly at the hash table; one byte further gives 20.
int Direct::checkInArea(int off) const {
  if (const int c = checkEntry(off)) return c;
  return off + layout_->entryLength(nameLengthAt(off)) > hashTabOffset() ? 20 : 0;
}

// Walks one slot's chain. *prevOut is the entry before the match, or 0 when the slot itself refers
// to it, which is what deleteAt needs to unlink. Damage is only described in *bad; the caller
// decides whether to report it.
Errno Direct::search(const char* name, int nameLen, uint32_t slot, int* offOut, int* prevOut,
                     Damage* bad) const {
  const int shift = layout_->alignLog2, tab = hashTabOffset(), first = firstEntry(), fx = fixed();
  // A name ends before the end of the entry area (and of the memory).
  const int last = (tab < len_ ? tab : len_) - fx - nameLen - 1;
  const int maxSteps = unitsInBlock();
  int prev = 0, steps = 0;
  for (uint16_t ref = slotRef(slot); ref != 0;) {
    const int o = int(ref) << shift;
    // Both bounds are tested before the entry is read, since a reference is whatever the block
    // holds.
    if (o < first) {
      *bad = {101, o};
      return E_METADATA;
    }
    if (o >= tab || o + fx >= len_) {
      *bad = {102, o};
      return E_METADATA;
    }
    const char* n = data_ + o + fx;
    // The order matters: o <= last keeps n[nameLen] inside the entry area, and the NUL test then
    // stops a prefix from matching, so "file1" does not find "file10".
    if (o <= last && n[nameLen] == '\0' && sameBytes(n, name, nameLen)) {
      *offOut = o;
      *prevOut = prev;
      return E_OK;
    }
    // A chain longer than the block has units loops.
    if (++steps >= maxSteps) {
      *bad = {32, o};
      return E_METADATA;
    }
    prev = o;
    // The next field also carries the entry's level in its upper bits, so the mask is needed to
    // get the reference alone.
    ref = entryLevelNext(o) & DirNextRefMask;
  }
  return E_NOENT;
}

Errno Direct::find(const char* name, uint32_t hash, int* offOut, int* prevOut, bool report) {
  const int n = nameLength(name);
  // A name no entry can hold is simply absent, not an error.
  if (n < 0) return E_NOENT;
  Damage bad;
  const Errno rc = search(name, n, hashInternal(hash), offOut, prevOut, &bad);
  if (rc != E_METADATA) return rc;
  return report ? damaged(bad) : Errno(E_METADATA);
}

// When the name is absent, *overflowOut tells the caller which block to search next; when it is
// found, that is -1. After damage no output is set.
Errno Direct::dsearch(const char* name, uint32_t hash, FileUID* out, unsigned* modeOut, int64_t* overflowOut) {
  int off = 0, prev = 0;
  const Errno rc = find(name, hash, &off, &prev, true);
  if (rc == E_OK) {
    *out = entryUID(off, true);
    *modeOut = DirInodeNum::modeOfKind(entryKind(off));
    *overflowOut = -1;
  } else if (rc == E_NOENT) {
    *overflowOut = overflowBlock();
  }
  return rc;
}

// Finds room without writing the entry. The start (in units) and the rest length (in bytes) must
// be handed unchanged to dinsert, which asserts that it gets the same rest.
Errno Direct::dreserve(const char* name, uint32_t hash, uint16_t* startOut, int16_t* lenOut, int16_t* restOut,
                       int64_t* overflowOut) {
  const int n = nameLength(name);
  if (n < 0) return E_INVAL;
  int off = 0, prev = 0;
  const Errno found = find(name, hash, &off, &prev, true);
  if (found == E_OK) return E_EXIST;
  if (found != E_NOENT) return found;
  const int len = layout_->entryLength(n);
  int16_t rest = 0;
  const Errno rc = allocEntry(len, &off, &rest, AllocQuery, 0);
  if (rc == E_OK) {
    *startOut = uint16_t(off / unit());
    *lenOut = int16_t(len);
    *restOut = rest;
  } else if (rc == E_FBIG) {
    *overflowOut = overflowBlock();
  }
  return rc;
}

Errno Direct::dinsert(const char* name, uint32_t hash, FileUID file, unsigned mode, uint16_t start,
                      int16_t restLen) {
  if (fs_.curFmtVersion < DirKindFmtVersion) mode = 0;
  const int n = nameLength(name);
  // Form 1 would keep another inode's number: refused before anything changes.
  if (n < 0 || !DirInodeNum::representable(file.inodeNum, layout_->entryType)) return E_INVAL;
  int off = 0, prev = 0;
  const Errno found = find(name, hash, &off, &prev, true);
  if (found == E_OK) return E_EXIST;
  if (found != E_NOENT) return found;
  const uint32_t slot = hashInternal(hash);
  // The whole slot, not just its first byte, must lie within the block. This is tested before
  // allocEntry so that a refusal leaves the free room as it was.
  if (hashTabOffset() + int(slot + 1) * layout_->slotBytes() > len_) return damaged(2040, hashTabOffset());
  const int len = layout_->entryLength(n);
  int16_t rest = 0;
  const Errno rc = allocEntry(len, &off, &rest, AllocAt, start);
  if (rc == E_METADATA) return rc;
  // The room dreserve found under the same block lock.
  LOGASSERT_DATA(rc == E_OK && rest == restLen, "rc %d rest %d restLen %d", rc, rest, restLen);
  // The entry is complete before insert makes it reachable from its hash chain.
  writeEntry(off, len, name, n, DirInodeNum(file.inodeNum, mode, layout_->entryType), hashTreeLevel());
  setEntryGen(off, file.gen);
  insert(slot, off);
  return E_OK;
}

Errno Direct::dquery(const char* name, uint32_t hash, FileUID* out, uint16_t* spanStartOut, int16_t* lenOut,
                     int16_t* spanLenOut, int64_t* overflowOut) {
  int off = 0, prev = 0;
  const Errno rc = find(name, hash, &off, &prev, false);
  if (rc == E_NOENT) *overflowOut = overflowBlock();
  if (rc != E_OK) return rc;
  // The entry's length byte against its name.
  if (const int c = checkInArea(off)) return damaged(c, off);
  const int len = layout_->entryLength(nameLengthAt(off));
  *out = entryUID(off, false);
  *lenOut = int16_t(len);
  // Reports the span that deleting would leave free, which can be longer than the entry when free
  // room adjoins it. ddelete must be given this same span.
  return freeEntry(off, len, FreeSpanOnly, spanStartOut, spanLenOut);
}

Errno Direct::deleteAt(int off, int prev, uint32_t slot, uint16_t spanStart, int16_t spanLen) {
  if (const int c = checkInArea(off)) return damaged(c, off);
  const int len = layout_->entryLength(nameLengthAt(off));
  // Read before the entry is freed, because free-list fields then take over its bytes.
  const uint16_t next = entryLevelNext(off) & DirNextRefMask;
  uint16_t s = 0;
  int16_t l = 0;
  if (Errno rc = freeEntry(off, len, FreeToHead, &s, &l)) return rc;
  // The span is the one dquery reported under the same block lock.
  LOGASSERT_DATA(s == spanStart && l == spanLen, "span %d %d for %d %d", s, l, spanStart, spanLen);
  // With no predecessor the slot takes the successor. Otherwise only the predecessor's reference
  // changes and its level bits stay.
  if (prev == 0)
    setSlotRef(slot, next);
  else
    setEntryLevelNext(prev, uint16_t((entryLevelNext(prev) & ~DirNextRefMask) | next));
  hdr()->nEntries.set(uint16_t(hdr()->nEntries.get() - 1));
  return E_OK;
}

Errno Direct::ddelete(const char* name, uint32_t hash, uint16_t spanStart, int16_t spanLen) {
  int off = 0, prev = 0;
  if (Errno rc = find(name, hash, &off, &prev, false)) return rc;
  return deleteAt(off, prev, hashInternal(hash), spanStart, spanLen);
}

// Rewrites the entry where it stands when start is 0 or its own place. Otherwise the entry moves
// to start, which must be the start of the span dquery reported, as ddelete asserts.
Errno Direct::dupdate(const char* name, uint32_t hash, FileUID file, unsigned mode, uint16_t start,
                      int16_t spanLen) {
  int off = 0, prev = 0;
  if (Errno rc = find(name, hash, &off, &prev, false)) return rc;
  // Refused before the delete below, so an inode number the entry form cannot hold does not cost
  // the directory its old entry.
  if (!DirInodeNum::representable(file.inodeNum, layout_->entryType)) return E_INVAL;
  if (fs_.curFmtVersion < DirKindFmtVersion) mode = 0;
  if (start != 0 && start != off / unit()) {
    if (const int c = checkInArea(off)) return damaged(c, off);
    const int len = layout_->entryLength(nameLengthAt(off));
    // The new entry goes at the front of the freed span and the remainder stays free: a span of 80
    // bytes and an entry of 32 give a restLen of 48.
    if (Errno rc = ddelete(name, hash, start, spanLen)) return rc;
    return dinsert(name, hash, file, mode, start, int16_t(spanLen - len));
  }
  const DirInodeNum in(file.inodeNum, mode, layout_->entryType);
  if (wide()) {
    memcpy(at(off), &in.word0, 4);
    memcpy(at(off) + 4, &in.word1, 4);
  } else {
    memcpy(at(off), &in.word1, 4);
  }
  setEntryGen(off, file.gen);
  // Name and hash are unchanged, so the chain reference is kept and only the level is brought up
  // to the block's. The ".." entry keeps its field as it is.
  if (!isDotDot(off)) {
    const uint16_t next = entryLevelNext(off) & DirNextRefMask;
    setEntryLevelNext(off, uint16_t(hashTreeLevel() << DirEntryLevelShift | next));
  }
  return E_OK;
}

Errno Direct::checkDotDot(FileUID parent, uint16_t* startOut, int16_t* lenOut) {
  Damage bad;
  int off = 0, prev = 0;
  // The ".." entry is looked up in slot 0 directly, not through the hash of its name.
  const Errno rc = search("..", 2, 0, &off, &prev, &bad);
  if (rc == E_METADATA) return damaged(bad);
  if (rc != E_OK)
    return otherDirBlockErrors(fs_.volume, DirErrNoDotDot, 0, 0, parent.inodeNum, parent.gen, 0, 0);
  if (entryInode(off) != parent.inodeNum)
    return otherDirBlockErrors(fs_.volume, DirErrInodeNumMismatch, 0, 0, parent.inodeNum, entryInode(off), 0, 0);
  // An entry is compared on the low 16 bits of the generation only: a host value of 0x12345
  // matches a stored 0x2345.
  if (entryGen(off) != (GenNum{parent.gen}.host() & 0xFFFF))
    return otherDirBlockErrors(fs_.volume, DirErrGenMismatch, 0, 0, parent.inodeNum, parent.gen, entryGen(off), 0);
  *startOut = uint16_t(off / unit());
  *lenOut = int16_t(layout_->entryLength(2));
  return E_OK;
}

// Returns 1 for a block with no entries or only "..". Doubt counts as not empty: damage, a single
// entry other than "..", or a ".." naming another parent gives 0. A parentInode of -1 skips the
// parent test.
int Direct::dempty(DemptyOption option, int parentInode) {
  if (option == EmptyWithoutOverflow && hdr()->overflowBlockNum.get() != DirNoOverflow) return 0;
  const int n = hdr()->nEntries.get();
  if (n != 1) return n == 0 ? 1 : 0;
  Damage bad;
  int off = 0, prev = 0;
  if (search("..", 2, 0, &off, &prev, &bad) != E_OK) return 0;
  if (parentInode != -1 && entryInode(off) != uint32_t(parentInode)) {
    otherDirBlockErrors(fs_.volume, DirErrInodeNumMismatch, 0, 0, unsigned(parentInode), entryInode(off), 0, 0);
    return 0;
  }
  return 1;
}

// Keeps the entries whose hash bit at the old level equals option and deletes the others, so the
// two options keep complementary halves. At level 2 a hash of 13 (binary 1101) has bit 2 set and
// stays only for option 1.
Errno Direct::dsplit(DsplitOption option) {
  DirBlockHeaderRec* h = hdr();
  const int level = hashTreeLevel();
  // A block at the last level has no bit left to split by.
  if (level >= DirHashLevelMask) return invalidDirBlock(fs_.volume, dirUID(), blockNum_, h, 0, E_METADATA);
  // Raised before the walk, while the local level still holds the old value that selects the bit.
  // The other bits of the byte are kept.
  h->hashLevel = uint8_t((h->hashLevel & ~DirHashLevelMask) | (level + 1));
  for (int off = firstEntry(); off < hashTabOffset();) {
    Entry e;
    if (const int c = entryAt(off, &e)) return damaged(c, off);
    const char* name = entryName(off);
    const uint32_t fold = foldName(name);
    if (e.free || int((hashExternal(fold) >> level) & 1) == int(option)) {
      off += e.len;
      continue;
    }
    FileUID gone;
    uint16_t spanStart = 0;
    int16_t len = 0, spanLen = 0;
    int64_t overflow = 0;
    // The name lies in the block, in the bytes about to be freed, so the calls work on a copy.
    char copy[MAX_DIR_NAME + 1];
    memcpy(copy, name, size_t(e.nameLen) + 1);
    if (Errno rc = dquery(copy, fold, &gone, &spanStart, &len, &spanLen, &overflow)) return rc;
    if (Errno rc = ddelete(copy, fold, spanStart, spanLen)) return rc;
    // The walk resumes after the whole freed span. An entry at 256 of 32 bytes, with 32 free
    // before it and 64 after, leaves a span from 224 to 352; 256 + 32 would land inside it.
    off = spanStart * unit() + spanLen;
  }
  return E_OK;
}

// A cursor of 0 starts the reading; afterwards it is the byte offset just past the entry returned.
// It moves only on success, and nameOut needs MAX_DIR_NAME + 1 bytes.
Errno Direct::getEntry(int* cursor, FileUID* out, char* nameOut) {
  if (*cursor < 0) return E_NOENT;
  int off = *cursor == 0 ? firstEntry() : *cursor;
  // A cursor that names no entry start ends the reading.
  if (off < firstEntry() || off % unit() != 0) return E_NOENT;
  while (off < hashTabOffset()) {
    Entry e;
    if (const int c = entryAt(off, &e)) return damaged(c, off);
    if (!e.free) {
      *out = entryUID(off, true);
      memcpy(nameOut, entryName(off), size_t(e.nameLen) + 1);
      nameOut[MAX_DIR_NAME] = '\0';
      *cursor = off + e.len;
      return E_OK;
    }
    off += e.len;
  }
  return E_NOENT;
}

Errno Direct::getAllEntries(FileUID* out, int* countOut) {
  const int n = hdr()->nEntries.get();
  int found = 0;
  for (int off = firstEntry(); off < hashTabOffset();) {
    Entry e;
    if (const int c = entryAt(off, &e)) return damaged(c, off);
    if (!e.free) {
      // Tested before the store: out needs room only for the header's count, even if the area
      // holds more entries. Fewer than the count is also damage, found at the end.
      if (found >= n) return damaged(22, off);
      out[found++] = entryUID(off, false);
    }
    off += e.len;
  }
  *countOut = found;
  return found == n ? Errno(E_OK) : damaged(22, 0);
}

// Rebuilds the free list and the hash from the entry area alone, trusting neither old links nor
// the old count. That lets the log replay forms below write pieces without linking them.
Errno Direct::drebuild() {
  DirBlockHeaderRec* h = hdr();
  h->nEntries.set(0);
  h->freeListHead.set(0);
  const int tab = hashTabOffset();
  int off = firstEntry();
  while (off < tab) {
    if (off >= len_) return damaged(40, off);
    const bool free = isFreeAt(off);
    // A bad piece gives E_CANCELED without a call to damaged().
    if (free ? checkFree(off) != 0 : checkEntry(off) != 0) return E_CANCELED;
    const int len = free ? freeLen(off) : layout_->entryLength(nameLengthAt(off));
    // Adding at the tail during an ascending walk leaves the free list in offset order.
    if (free) linkFree(off, FreeToTail);
    off += len;
  }
  // An entry that runs into the hash table would be lost to the rehash.
  if (off != tab) return damaged(20, off);
  return rehash();
}

// Frees everything but "..". Hash chains are left stale on the way because drebuild makes them
// anew.
Errno Direct::dbempty() {
  const int tab = hashTabOffset();
  int off = firstEntry();
  while (off < tab && isFreeAt(off) && checkFree(off) == 0) off += freeLen(off);
  while (off < tab) {
    if (isFreeAt(off)) {
      // Stopping here is enough: drebuild walks the same area and returns the error.
      if (checkFree(off) != 0) break;
      off += freeLen(off);
      continue;
    }
    if (checkInArea(off) != 0) break;
    const int len = layout_->entryLength(nameLengthAt(off));
    if (isDotDot(off)) {
      off += len;
      continue;
    }
    uint16_t s = 0;
    int16_t l = 0;
    if (Errno rc = freeEntry(off, len, FreeToHead, &s, &l)) return rc;
    // As in dsplit, the freed span may reach past the entry, so the walk goes on from its end.
    off = s * unit() + l;
  }
  return drebuild();
}

// The log replay form: it writes at the recorded place with the recorded level, without searching
// for the name or touching the chains, the entry count or the free-list head.
Errno Direct::dinsert(uint16_t start, int16_t restLen, int16_t level, const char* name, FileUID file,
                      unsigned mode) {
  const int n = nameLength(name);
  if (n < 0 || !DirInodeNum::representable(file.inodeNum, layout_->entryType)) return E_INVAL;
  if (fs_.curFmtVersion < DirKindFmtVersion) mode = 0;
  const int u = unit(), S = layout_->sectorSize, off = start * u, len = layout_->entryLength(n);
  // The record comes from the log: its place is checked, not trusted.
  if (off < firstEntry() || off + len > hashTabOffset() || off % S + len > S) return E_INVAL;
  // The rest is either nothing or a piece able to hold the free-list fields, in whole units and
  // within the same sector.
  if (restLen < 0 || (restLen > 0 && (restLen < DirFreeEntryBytes || restLen % u != 0 ||
                                      off % S + len + restLen > S || off + len + restLen > hashTabOffset())))
    return E_INVAL;
  writeEntry(off, len, name, n, DirInodeNum(file.inodeNum, mode, layout_->entryType), level);
  setEntryGen(off, file.gen);
  // The remainder becomes one free piece with zero links, ready for drebuild to link.
  if (restLen > 0) {
    const int rest = off + len;
    markFree(rest);
    setFreePrev(rest, 0);
    setFreeNext(rest, 0);
    setFreeLen(rest, restLen);
  }
  return E_OK;
}

// Here len is the length of the whole freed span, not of the entry alone. The span is overwritten
// as a single unlinked free piece, whatever it held before.
Errno Direct::ddelete(uint16_t start, int16_t len) {
  const int u = unit(), S = layout_->sectorSize, off = start * u;
  if (off < firstEntry() || len < DirFreeEntryBytes || len % u != 0 || off + len > hashTabOffset() ||
      off % S + len > S)
    return E_INVAL;
  markFree(off);
  setFreePrev(off, 0);
  setFreeNext(off, 0);
  setFreeLen(off, len);
  return E_OK;
}
