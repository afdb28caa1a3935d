// The printed forms of a directory block for the debug commands: the header,
// then by level the entries in address order, the free list and the hash
// chains, or their offsets alone. Nothing but the header is printed of a
// block that fails its checks, so every list printed is finite.

#include "classes/basic/DumpOutput.h"
#include "dir/Direct.h"

namespace {

// The letter for an entry's kind, taken from its low bits: 1 prints F, 2 D and 3 S, while 0 prints
// a question mark. The table has four letters, so DirKindMask must not let through a value above
// 3.
char kindLetter(uint32_t kind) {
  static constexpr char Letters[] = {'?', 'F', 'D', 'S'};
  return Letters[kind & DirKindMask];
}

}  // namespace

void Direct::dumpEntry(int connection, int off) const {
  const int nameLen = nameLengthAt(off);
  // A negative nameLen means that the name has no end; the printed length is then that of an empty
  // name, so that entryLength never gets a negative argument.
  const int len = layout_->entryLength(nameLen < 0 ? 0 : nameLen);
  const uint16_t ln = entryLevelNext(off);
  // The level/next word holds the level in its high bits and the next reference in its low ones.
  // References count units, so with 16-byte units reference 5 prints as offset 80. The end offset
  // is inclusive.
  dcprintf(connection, "%6d ...%6d [%3d] <%4d: %5d>: %4d/%02d/%-3X %c [%3d] \"%s\"\n", off, off + len - 1, len,
           int(hashInternal(foldName(entryName(off)))), (ln & DirNextRefMask) * unit(), int(entryInode(off)),
           ln >> DirEntryLevelShift, unsigned(entryGen(off)), kindLetter(entryKind(off)), nameLen, entryName(off));
}

void Direct::dumpFree(int connection, int off) const {
  const int len = freeLen(off);
  // checkFreeList requires the head's prev to name the last member, so the head prints that
  // offset, not 0, while the last member's next prints 0.
  dcprintf(connection, "%6d ...%6d [%3d] <%5d,%5d> (sector %3d)\n", off, off + len - 1, len,
           freePrev(off) * unit(), freeNext(off) * unit(), off / layout_->sectorSize);
}

// dump calls this before any check, so on a damaged block these values are printed just as they
// are found.
void Direct::dumpHeader(int connection) const {
  const DirBlockHeaderRec* h = hdr();
  const int slots = h->nHashTabEntries.get();
  dcprintf(connection, "\nDir Header:\n");
  dcprintf(connection, "  sg %d inode %d snap %d blockNum %d\n", fs_.fsNumber, int(dirInode_), snapId_,
           int(blockNum_));
  dcprintf(connection, "  magic %X, size %d, hashTabType %d\n", h->magic.get(), sizeBytes(), layout_->hashTabShift);
  dcprintf(connection, "  hashTreeLevel %d, overflowBlockNum %d\n", hashTreeLevel(),
           int(h->overflowBlockNum.get()));
  dcprintf(connection, "  nEntries %d, nHashTabEntries %d, hashTabRef %d (offset %d, size %d)\n",
           h->nEntries.get(), slots, h->hashTabRef.get(), hashTabOffset(), slots * layout_->slotBytes());
  dcprintf(connection, "  freeListHead %d\n", h->freeListHead.get() * unit());
}

void Direct::dumpLevel3(int connection) const {
  dcprintf(connection, "  dir data (offset [length] <hash: or prev,next> inode/lev/gen name):\n");
  const int tab = hashTabOffset(), S = layout_->sectorSize;
  int off = firstEntry();
  while (off < tab) {
    const bool free = isFreeAt(off);
    const int nameLen = free ? 0 : nameLengthAt(off);
    // Unlike in dumpEntry, a name without its end counts here as one byte longer than
    // MAX_DIR_NAME, since this length also decides whether and how far the walk goes on.
    const int len = free ? freeLen(off) : layout_->entryLength(nameLen < 0 ? MAX_DIR_NAME + 1 : nameLen);
    if (len > S) {
      dcprintf(connection, "  invalid directory: len (%d) > sectorSize (%d)\n", len, S);
      return;
    }
    if (len % unit() != 0) {
      dcprintf(connection, "  invalid directory: len (%d) is not aligned\n", len);
      return;
    }
    if (free) {
      dcprintf(connection, "   F");
      dumpFree(connection, off);
    } else {
      dcprintf(connection, "    ");
      dumpEntry(connection, off);
    }
    off += len;
  }
  // The last entry must end exactly where the hash table starts: with the table at 4096, a 32-byte
  // entry at 4080 ends at 4112 and is reported. check gives 20 for the same mismatch.
  if (off != tab) dcprintf(connection, "  invalid directory: i (%d) != refToOffset(hashTabRef) (%d)\n", off, tab);
}

void Direct::dumpLevel2(int connection) const {
  const int u = unit();
  dcprintf(connection, "  free list (offset [length] <prev,next>):\n");
  for (uint16_t ref = hdr()->freeListHead.get(); ref != 0; ref = freeNext(ref * u)) {
    dcprintf(connection, "    ");
    dumpFree(connection, ref * u);
  }
  dcprintf(connection, "  directory entries (offset [length] <hash:next> inode/lev/gen name):\n");
  // Entries come out slot by slot in chain order, not by address, and empty slots print nothing.
  // The mask strips the level bits, which would otherwise become part of the next reference.
  for (uint32_t s = 0; s < hdr()->nHashTabEntries.get(); s++)
    for (uint16_t ref = slotRef(s); ref != 0; ref = entryLevelNext(ref * u) & DirNextRefMask) {
      dcprintf(connection, "    ");
      dumpEntry(connection, ref * u);
    }
}

void Direct::dumpLevel1(int connection) const {
  const int u = unit();
  dcprintf(connection, "  free list (offset [length]):");
  int n = 0;
  for (uint16_t ref = hdr()->freeListHead.get(); ref != 0; ref = freeNext(ref * u)) {
    // Tested before the item is printed, so a new row starts ahead of items 0, 6, 12 and so on.
    if (n++ % 6 == 0) dcprintf(connection, "\n   ");
    dcprintf(connection, " %5d [%3d]", ref * u, freeLen(ref * u));
  }
  dcprintf(connection, "\n");
  dcprintf(connection, "  directory entries (offset [length]<link>):");
  n = 0;
  for (uint32_t s = 0; s < hdr()->nHashTabEntries.get(); s++)
    for (uint16_t ref = slotRef(s); ref != 0;) {
      const int o = ref * u;
      // ref moves on before the print, so that the arrow shows whether the chain continues; an
      // entry without one ends its chain. o keeps the current entry's offset.
      ref = entryLevelNext(o) & DirNextRefMask;
      if (n++ % 5 == 0) dcprintf(connection, "\n   ");
      dcprintf(connection, " %5d [%3d]%s", o, layout_->entryLength(nameLengthAt(o)), ref != 0 ? "->" : "");
    }
  dcprintf(connection, "\n");
}

// A negative level leaves out the header and prints the full level 3 listing; level 0 prints the
// header and only runs the checks.
void Direct::dump(int connection, int level) const {
  const bool header = level >= 0;
  if (!header) level = 3;
  if (header) dumpHeader(connection);
  // check would refuse a bad header too, but testing it first gives it a message of its own.
  if (const int rc = checkHeader()) {
    dcprintf(connection, "  invalid directory header (check error %d)\n", rc);
    return;
  }
  if (const int rc = check()) {
    dcprintf(connection, "  invalid directory (check error %d)\n", rc);
    return;
  }
  if (level >= 3)
    dumpLevel3(connection);
  else if (level == 2)
    dumpLevel2(connection);
  else if (level == 1)
    dumpLevel1(connection);
}
