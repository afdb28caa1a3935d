// Reading a directory block's entries in order for a directory listing:
// the block bound over the pages the kernel side maps, its entries handed
// to a fill routine with the position cookie after each, and the view of a
// block at the level it had before it split. Everything read from the
// block is bounded by the entry walk's checks.

#include <cstring>

#include "dir/Direct.h"
#include "fs/FileIds.h"

namespace {

// The inode number a read reports for an entry naming inode in a
// directory of snapshot snapId (dirInode: the directory read): a
// snapshot's root stands for the snapshot, the root's own ".." for the
// link directory above the snapshots.
unsigned long reportedInode(uint32_t inode, uint32_t dirInode, int32_t snapId) {
  if (snapId == 0 || inode != uint32_t(INODENUM_ROOT_DIR)) return inode;
  if (dirInode == uint32_t(INODENUM_ROOT_DIR)) return DirSnapLinkInode;
  return DirSnapLinkInode + (uint32_t(snapId) & 0xFFFF);
}

}  // namespace

Errno Direct::dinitDiscontig(const DirLayout* layout, const DirFsFacts& fs, FileUID dir, int64_t blockNum,
                             char* const* pages, int nPages, int length, unsigned check) {
  if (pages == nullptr || nPages < 1 || nPages > DirMaxPages || length < DirHeaderBytes ||
      length > nPages * DirPageBytes)
    return E_INVAL;
  for (int i = 1; i < nPages; i++)
    if (pages[i] != pages[0] + i * DirPageBytes) return E_INVAL;
  return dinitContig(layout, fs, dir, blockNum, pages[0], length, check);
}

Errno Direct::dread(const FileUID& dir, int64_t block, int level, int maxLevel, int startUnits, void* ctx,
                    DirFillFn fill, long long* cookie) {
  if (fill == nullptr) return E_INVAL;
  const int shift = layout_->alignLog2;
  const int end = hashTabOffset();
  const int area = areaEnd();
  const bool filtering = level > hashTreeLevel() && level <= maxLevel;
  const unsigned levelMask = level >= 32 ? ~0u : (1u << level) - 1;
  const long long base = layout_->readdirOffset(block, level, maxLevel, 0);
  const uint32_t dirInode = dir.inodeNum;
  int off = firstEntry();
  int resume = 0;
  if (startUnits == -2) {
    if (fill(ctx, ".", 1, *cookie, reportedInode(dirInode, INVALID_INODE_NUMBER, dir.snapId), 0x4000) < 0)
      return -1;
    *cookie = base + (off >> shift);
  } else if (startUnits > 0) {
    // Entries never cross a sector: the walk restarts at the sector's start.
    resume = startUnits << shift;
    const int sector = resume - resume % layout_->sectorSize;
    if (sector > off) off = sector;
  }
  // Each step moves at least one unit.
  while (off < end) {
    if (off >= area) return invalidDirBlock(fs_.volume, dirUID(), blockNum_, hdr(), 40, E_METADATA);
    Entry e;
    if (const int c = entryAt(off, &e)) {
      // An entry that starts in the area but runs past its end.
      if (c == 20 || (!e.free && off + layout_->fixedPart() < area && c == 106)) return 102;
      return damaged(c, off);
    }
    if (e.len <= 0) return damaged(21, off);
    const int next = off + e.len;
    if (next > end) return 102;
    if (!e.free && next > resume) {
      const char* name = entryName(off);
      const bool dotDot = isDotDot(off);
      const bool ours = !filtering || (dotDot ? block == 0 : (hashExternal(foldName(name)) & levelMask) == block);
      if (ours) {
        const unsigned mode = DirInodeNum::modeOfKind(entryKind(off));
        const unsigned long ino = reportedInode(entryInode(off), dirInode, dir.snapId);
        const int n = e.nameLen > MAX_DIR_NAME ? MAX_DIR_NAME : e.nameLen;
        if (fill(ctx, name, n, *cookie, ino, mode) < 0)
          return -1;
        *cookie = base + (next >> shift);
      }
    }
    off = next;
  }
  return E_OK;
}

Errno Direct::dcombine(Direct* target, int level) {
  target->hdr()->hashLevel =
      uint8_t((target->hdr()->hashLevel & ~DirHashLevelMask) | (level & DirHashLevelMask));
  const int end = hashTabOffset();
  for (int off = firstEntry(); off < end;) {
    Entry e;
    if (const int c = entryAt(off, &e)) return damaged(c, off);
    if (e.len <= 0 || off + e.len > end) return damaged(20, off);
    if (!e.free && (entryLevelNext(off) >> DirEntryLevelShift) <= level && off + e.len <= target->len_) {
      int at = 0;
      int16_t rest = 0;
      if (target->allocEntry(e.len, &at, &rest, AllocAt, uint16_t(off >> layout_->alignLog2)) == E_OK)
        memcpy(target->data_ + at, data_ + off, size_t(e.len));
    }
    off += e.len;
  }
  return E_OK;
}
