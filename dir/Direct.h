#pragma once
// The accessor over one directory block held in contiguous memory (a cached
// block's buffer, a recovery buffer, a buffer being formatted): it formats
// and extends the block, manages the entries' space under the sector rule,
// keeps the hash table, and offers the name operations that directory
// updates compose. It does no I/O, locking or logging: the caller holds the
// block's buffer lock. The format is fs/DirBlockFormat.h.
//
// The daemon and the kernel side read the same blocks with the same code
// (this library is built for each side). Everything read from the block is
// bounded before use: a reference, a length or a chain that a damaged block
// holds is reported (error event 111) and answered with 214, never followed
// out of the entry area, and no chain or free list is walked further than
// the block has units.

#include <cstdint>

#include "classes/basic/BEFields.h"
#include "classes/basic/Errno.h"
#include "fs/DirBlockFormat.h"
#include "fs/FileIds.h"
#include "fs/SysFileFormat.h"

class StripeGroup;
struct StripeGroupDesc;

// What the accessor reads of the file system the block belongs to.
struct DirFsFacts {
  const char* volume = nullptr;  // the file system's name in error reports
  int32_t fsNumber = -1;         // in the dump; -1 without one
  int32_t curFmtVersion = 0;     // entry kinds are recorded from DirKindFmtVersion on
};

// The kind and inode number of an entry as stored, both words big-endian:
// word 0 the kind word of form 2, word 1 the inode word (in form 1 the inode
// word with the kind folded in, word 0 zero).
struct DirInodeNum {
  be32 word0;
  be32 word1;

  DirInodeNum() { set(0, 0, DirEntryWide); }
  DirInodeNum(uint32_t inode, unsigned mode, int deType) { set(inode, mode, deType); }
  void set(uint32_t inode, unsigned mode, int deType);
  // The mode type of the kind (0 for kind 0), and the inode number.
  unsigned getMode(int deType) const;
  uint32_t inodeNum(int deType) const;

  // 1 regular file, 2 directory, 3 symbolic link, 0 anything else; and back.
  static uint32_t kindOf(unsigned mode);
  static unsigned modeOfKind(uint32_t kind) {
    static constexpr unsigned Modes[] = {0, 0x8000, 0x4000, 0xA000};
    return Modes[kind & DirKindMask];
  }
  // Form 1 keeps 28 bits of the inode number: a larger one would name
  // another file.
  static bool representable(uint32_t inode, int deType) {
    return deType == DirEntryWide || inode <= DirNarrowInodeMask;
  }
};
static_assert(sizeof(DirInodeNum) == 8);

// The detail codes of otherDirBlockErrors.
enum DirError : int {
  DirErrNoDotDot = 202,             // no ".." entry
  DirErrGenMismatch = 203,          // ".." names the parent with another generation
  DirErrInodeNumMismatch = 204,     // ".." names another inode
};

// A block found invalid: logged with the directory, the block, the code
// (0 for a failed header check, else where it was met), the detail and the
// first five words of the header as they lie in the block. 214.
Errno invalidDirBlock(const char* volume, FileUID dir, int64_t blockNum, const DirBlockHeaderRec* h,
                      int code, int detail);
// A directory whose ".." is not what it must be: the detail and six values.
// 214.
Errno otherDirBlockErrors(const char* volume, DirError detail, int v1, int v2, unsigned a, unsigned b,
                          unsigned c, unsigned d);

// Takes one entry of a directory read: its name (nameLen bytes, at most
// 255), the cookie at which it stands, the inode number to report and the
// mode type of its kind (0x4000 directory, 0x8000 file, 0xA000 link, 0
// unknown). Negative: no room, the entry is not taken.
using DirFillFn = int (*)(void* ctx, const char* name, int nameLen, long long cookie, unsigned long inodeNum,
                          unsigned modeType);
// The inode number a directory read reports for the snapshot link
// directory; a snapshot's root directory is reported as this plus its id
// modulo 65536.
constexpr unsigned long DirSnapLinkInode = 0xFFFF0000ul;
// The memory of one block as the kernel side maps it: one address per
// 4096-byte page.
constexpr int DirPageBytes = 4096;
constexpr int DirMaxPages = MaxDirBlockBytes / DirPageBytes;

class Direct {
 public:
  // allocEntry: take the first free entry long enough and place the entry
  // at its start; only report the first long enough; place it at a given
  // unit inside a free entry.
  enum AllocHow : int { AllocFirstFit = 0, AllocQuery = 1, AllocAt = 2 };
  // freeEntry: the freed entry goes to the free list's head; to its tail;
  // nothing changes, only the span freeing would give is computed.
  enum InsertWhere : int { FreeToHead = 0, FreeToTail = 1, FreeSpanOnly = 2 };
  // dempty: emptiness from the entries; a block with an overflow block is
  // not empty either.
  enum DemptyOption : int { EmptyByEntries = 0, EmptyWithoutOverflow = 1 };
  // dsplit: keep the names whose next hash bit is clear; set.
  enum DsplitOption : int { SplitKeepClear = 0, SplitKeepSet = 1 };

  // ---- Binding and formatting.
  // Binds the accessor to length bytes at data, block blockNum of dir (its
  // generation is not kept). With check the header is checked: a fault is
  // reported (code 0, the check's code as detail) and gives 214. A layout
  // that serves no block gives 214 as well; 22 for less memory than a
  // header.
  Errno dinitContig(const DirLayout* layout, const DirFsFacts& fs, FileUID dir, int64_t blockNum, char* data,
                    int length, unsigned check);
  // The same for a block of the daemon's file system sg (its name, number
  // and format version).
  Errno dinitContig(const DirLayout* layout, StripeGroup* sg, FileUID dir, int64_t blockNum, char* data,
                    int length, unsigned check);
  // The same over a block's pages (nPages addresses, length bytes in
  // all), as the kernel side reads a cached block in place; pages that do
  // not follow one another in memory are 22 (a buffer's memory is one
  // piece on this platform).
  Errno dinitDiscontig(const DirLayout* layout, const DirFsFacts& fs, FileUID dir, int64_t blockNum,
                       char* const* pages, int nPages, int length, unsigned check);
  // A new file system's directory block size and unit, into its descriptor.
  static void dformat(StripeGroupDesc* desc);

  // Formats a new block of newSize bytes (oldSize 0) or extends the block
  // in place from oldSize, its size, to newSize: the hash table moves to
  // the new end, the old table and the added space become free entries and
  // the entries are hashed again.
  // 0, or 214 when an extended block's entries do not read.
  Errno init(int oldSize, int newSize);
  Errno dextend(int newSize) { return init(sizeBytes(), newSize); }
  // A new block of size bytes with, unless parent's inode is -1, the entry
  // ".." naming parent. 22 for a parent form 1 cannot name.
  Errno dmkdir(int size, FileUID parent);

  // ---- Name operations (name zero-ended, hash its foldName, start a unit
  // reference, lengths in bytes).
  // 0 found (*out the file: the directory's snapshot, but snapshot 0 for
  // ".." of the root directory; *modeOut its mode type; *overflowOut -1),
  // 2 not here (*overflowOut the next block of the chain, -1 for none), 214.
  Errno dsearch(const char* name, uint32_t hash, FileUID* out, unsigned* modeOut, int64_t* overflowOut);
  // Room for the name: 0 (*startOut the free entry that has it, *lenOut the
  // entry's length, *restOut what remains of the free entry), 17 the name
  // exists (before any space is sought), 27 no room here (*overflowOut as
  // dsearch's), 22 a name of no or more than 255 bytes, 214.
  Errno dreserve(const char* name, uint32_t hash, uint16_t* startOut, int16_t* lenOut, int16_t* restOut,
                 int64_t* overflowOut);
  // The entry written where dreserve found room (restLen what it reported
  // left). 0, 17, 22 (also an inode form 1 cannot name: nothing written),
  // 214.
  Errno dinsert(const char* name, uint32_t hash, FileUID file, unsigned mode, uint16_t start, int16_t restLen);
  // The entry and the span its deletion frees: 0, 2 (*overflowOut as
  // dsearch's), 214 (not reported).
  Errno dquery(const char* name, uint32_t hash, FileUID* out, uint16_t* spanStartOut, int16_t* lenOut,
               int16_t* spanLenOut, int64_t* overflowOut);
  // The entry deleted; the span freed must be the one dquery reported.
  Errno ddelete(const char* name, uint32_t hash, uint16_t spanStart, int16_t spanLen);
  // The entry named anew: in place, or moved to start (a nonzero start other
  // than its own) through ddelete and dinsert. 0, 2, 22, 214.
  Errno dupdate(const char* name, uint32_t hash, FileUID file, unsigned mode, uint16_t start, int16_t spanLen);
  // ".." (slot 0) names parent: 0 (*startOut, *lenOut the entry), else
  // reported (202 none, 204 another inode, 203 another generation) and 214.
  Errno checkDotDot(FileUID parent, uint16_t* startOut, int16_t* lenOut);
  // 1 when the block holds no name but "..", 0 otherwise (a ".." naming
  // another inode than parentInode, unless -1, is reported and counts as
  // not empty).
  int dempty(DemptyOption option, int parentInode);
  bool isEmpty() const { return hdr()->nEntries.get() == 0; }
  // The block's level raised by one and the names whose new hash bit
  // differs from option's deleted. 0 or 214.
  Errno dsplit(DsplitOption option);
  void doverflow(int64_t blockNum) { hdr()->overflowBlockNum.set(uint32_t(blockNum)); }

  // ---- Reading all entries.
  // The next used entry from *cursor (a byte offset, 0 for the first): 0
  // (*out as dsearch gives it, nameOut, of 256 bytes, its name; *cursor past
  // it), 2 no more, 214.
  Errno getEntry(int* cursor, FileUID* out, char* nameOut);
  // Every used entry (out holds nEntries): 0, or 214 when the count differs
  // from nEntries (*countOut the entries found; unset when there are more).
  Errno getAllEntries(FileUID* out, int* countOut);

  // ---- Directory reads (DirRead.cpp).
  // The entries of this block, read as block `block` of hash level `level`
  // in a directory of maximum level maxLevel, handed to fill from
  // startUnits: -2 reports "." (dir's inode number, a directory) and then
  // every entry, -1 and 0 start at the first entry, a positive count of
  // units resumes after the entries that end at or before it. Read at a
  // level above the block's own (not above maxLevel), only the names of
  // that level's block are reported. After each entry taken *cookie is the
  // position past it. 0 at the end of the entry area; -1 when fill refused
  // an entry (*cookie at it); 102 when an entry runs past the area's end;
  // 214 for a damaged entry (reported).
  Errno dread(const FileUID& dir, int64_t block, int level, int maxLevel, int startUnits, void* ctx,
              DirFillFn fill, long long* cookie);
  // The entries of this block whose own level is not above level copied
  // to the same places of target, an empty block whose level becomes
  // level: the block as it was before it split. 0, or 214.
  Errno dcombine(Direct* target, int level);

  // ---- Replay.
  // The free list, counts and hash table built again from the entries: 0,
  // 125 an entry failing its check, 214.
  Errno drebuild();
  // The hash table and nEntries built again from the used entries.
  Errno rehash();
  // Every used entry but ".." freed, then drebuild.
  Errno dbempty();
  // Replay's insert: the entry at start, a free entry of restLen bytes after
  // it; neither the hash table, nEntries nor the free list changes. 0, or 22
  // (a name over 255 bytes, an entry outside the entry area, a rest below
  // 8 bytes or crossing a sector, an inode form 1 cannot name).
  Errno dinsert(uint16_t start, int16_t restLen, int16_t level, const char* name, FileUID file, unsigned mode);
  // Replay's delete: a free entry of len bytes at start, unlinked. 0 or 22.
  Errno ddelete(uint16_t start, int16_t len);

  // ---- Space (the update protocol composes them).
  // A place for an entry of len bytes (see AllocHow): 0 (*offsetOut its
  // offset, *restOut what remains of the free entry), 27 none, 214.
  Errno allocEntry(int len, int* offsetOut, int16_t* restOut, AllocHow how, uint16_t start);
  // len bytes at offset freed, merged with free neighbours in its sector
  // (see InsertWhere): 0 (*spanStartOut, *spanLenOut the free entry that
  // results) or 214.
  Errno freeEntry(int offset, int len, InsertWhere where, uint16_t* spanStartOut, int16_t* spanLenOut);
  // [from, to) freed sector by sector, to the free list's tail.
  Errno freeBlock(int from, int to);

  // ---- Checks and dump.
  // 0, or the first failing code (the codes of fs/DirBlockFormat.h, and of
  // the entries: 101-107 used, 201-206 free; check() also 10, 11, 20-22,
  // 31, 32, 40, 1040, 1140, 1201-1206, 1240, 2040, 2140, 2240).
  int checkHeaderMinimal() const;
  int checkHeader() const;
  int checkEntry(int offset) const;
  int checkFree(int offset) const;
  int checkMinimal() const;
  int check() const;
  // The block on the debug output: header, then by level 3 every entry in
  // address order, 2 the free list and the chains, 1 their offsets, 0
  // nothing more; below 0 level 3 without the header.
  void dump(int connection, int level) const;
  void dumpEntry(int connection, int offset) const;
  void dumpFree(int connection, int offset) const;

  uint32_t hashInternal(uint32_t h) const { return hashInternalOf(h, hdr()->nHashTabEntries.get()); }

  // ---- The bound block.
  const DirLayout* layout() const { return layout_; }
  const DirBlockHeaderRec* header() const { return hdr(); }
  char* data() const { return data_; }
  int length() const { return len_; }
  int64_t blockNum() const { return blockNum_; }
  int hashTreeLevel() const { return hdr()->hashLevel & DirHashLevelMask; }
  int sizeBytes() const { return hdr()->size.get() * layout_->alignUnit; }
  int hashTabOffset() const { return hdr()->hashTabRef.get() * layout_->alignUnit; }
  int64_t overflowBlock() const { return int64_t(int32_t(hdr()->overflowBlockNum.get())); }
  FileUID dirUID() const { return FileUID{snapId_, dirInode_, 0}; }

 private:
  // Where a walk or search met damage: the check code, the offset.
  struct Damage {
    int code = 0;
    int offset = 0;
  };
  // One entry of the entry area as a walk reads it.
  struct Entry {
    int offset = 0;
    int len = 0;
    bool free = false;
    int nameLen = 0;
  };

  DirBlockHeaderRec* hdr() const { return reinterpret_cast<DirBlockHeaderRec*>(data_); }
  uint8_t* at(int off) const { return reinterpret_cast<uint8_t*>(data_) + off; }
  int unit() const { return layout_->alignUnit; }
  int firstEntry() const { return layout_->firstEntryOffset(); }
  bool wide() const { return layout_->entryType == DirEntryWide; }
  int fixed() const { return layout_->fixedPart(); }
  int unitsInBlock() const { return len_ >> layout_->alignLog2; }
  // The end of the entry area, within the memory.
  int areaEnd() const {
    const int h = hashTabOffset();
    return h < len_ ? h : len_;
  }

  // Fields of a used entry at offset (its fixed part within the area).
  uint32_t entryInode(int off) const {
    return wide() ? getBE32(at(off) + 4) : getBE32(at(off)) & DirNarrowInodeMask;
  }
  uint32_t entryKind(int off) const { return (getBE32(at(off)) >> DirKindShift) & DirKindMask; }
  // The entry keeps the low 16 bits of the generation's number; gen and
  // the FileUID an entry gives are in the stored form.
  uint16_t entryGen(int off) const { return getBE16(at(off) + fixed() - 4); }
  void setEntryGen(int off, uint32_t gen) { putBE16(at(off) + fixed() - 4, uint16_t(GenNum{gen}.host())); }
  uint16_t entryLevelNext(int off) const { return getBE16(at(off) + fixed() - 2); }
  void setEntryLevelNext(int off, uint16_t v) { putBE16(at(off) + fixed() - 2, v); }
  const char* entryName(int off) const { return data_ + off + fixed(); }
  // The name's length, or -1 when it has no end within 255 bytes and the
  // memory.
  int nameLengthAt(int off) const;
  bool isDotDot(int off) const {
    const char* n = entryName(off);
    return off + fixed() + 3 <= len_ && n[0] == '.' && n[1] == '.' && n[2] == '\0';
  }
  FileUID entryUID(int off, bool rootRule) const {
    FileUID f;
    f.inodeNum = entryInode(off);
    f.gen = GenNum::fromHost(entryGen(off)).stored;
    // ".." of the root names the active file system's root in every snapshot.
    f.snapId = rootRule && dirInode_ == uint32_t(INODENUM_ROOT_DIR) && isDotDot(off) ? 0 : snapId_;
    return f;
  }
  void writeEntry(int off, int len, const char* name, int nameLen, const DirInodeNum& in, int level);

  // Free entries.
  bool isFreeAt(int off) const { return (*at(off) & DirFreeMark) != 0; }
  int freeLen(int off) const { return (at(off)[7] + 1) * unit(); }
  uint16_t freePrev(int off) const { return getBE16(at(off) + 2); }
  uint16_t freeNext(int off) const { return getBE16(at(off) + 4); }
  void setFreePrev(int off, uint16_t r) { putBE16(at(off) + 2, r); }
  void setFreeNext(int off, uint16_t r) { putBE16(at(off) + 4, r); }
  void setFreeLen(int off, int len);
  void markFree(int off);
  // A free-list reference that names a free entry inside the entry area.
  bool freeRefOK(uint16_t ref) const;
  // Whether a link at the head or tail, or the unlink of the free entry at
  // off, touches only such members; then the change itself.
  bool canLink() const;
  bool canUnlink(int off) const;
  void linkFree(int off, InsertWhere where);
  void unlinkFree(int off);

  // Slots.
  uint16_t slotRef(uint32_t s) const {
    const int w = layout_->slotBytes();
    const int o = hashTabOffset() + int(s) * w;
    if (s >= hdr()->nHashTabEntries.get() || o + w > len_) return 0;
    return w == 1 ? *at(o) : getBE16(at(o));
  }
  void setSlotRef(uint32_t s, uint16_t ref);
  void insert(uint32_t slot, int off);

  // The used entry at off checked and within the entry area (20 when it
  // runs into the hash table): 0 or the code.
  int checkInArea(int off) const;
  // The entry at off as a walk reads it: 0, or the entry check's code.
  int entryAt(int off, Entry* e) const;
  // The chain of slot for name (nameLen bytes): 0 found (*offOut, *prevOut
  // its predecessor or 0), 2 not in the chain, 214 (*bad where).
  [[gnu::always_inline]] inline Errno search(const char* name, int nameLen, uint32_t slot, int* offOut,
                                             int* prevOut, Damage* bad) const;
  // A search for name that reports a bad chain (unless quietly) and gives
  // its result; -1 for a name of no or more than 255 bytes.
  [[gnu::always_inline]] inline Errno find(const char* name, uint32_t hash, int* offOut, int* prevOut,
                                           bool report);
  Errno damaged(const Damage& d);
  Errno damaged(int code, int offset) { return damaged(Damage{code, offset}); }
  int checkFreeList(int nFree) const;
  int checkChains(const uint8_t* usedAt, int nUsed) const;
  // The used entry at off (after prev in the chain of slot) deleted.
  Errno deleteAt(int off, int prev, uint32_t slot, uint16_t spanStart, int16_t spanLen);
  void dumpHeader(int connection) const;
  void dumpLevel3(int connection) const;
  void dumpLevel2(int connection) const;
  void dumpLevel1(int connection) const;

  const DirLayout* layout_ = nullptr;
  DirFsFacts fs_;
  uint32_t dirInode_ = INVALID_INODE_NUMBER;
  int32_t snapId_ = 0;
  int64_t blockNum_ = 0;
  int len_ = 0;
  char* data_ = nullptr;
};
