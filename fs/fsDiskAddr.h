#pragma once
// Disk addresses in memory: one address in the wide form, the replicated
// address of one block (RepDiskAddr), the address of one file block with its
// size in subblocks (fsDiskAddr), the view over stored arrays of addresses
// (DiskAddrContainer), and the export form. The stored forms are those of
// fs/DiskAddrFormat.h; this file's code is the only code that turns one form
// into another. No state; the daemon and the module's side share it.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/DiskAddrFormat.h"

struct DiskAddr48;

struct DiskAddr96 {
  uint8_t b[WIDEDASIZE];  // DiskAddr96Rec

  // An address with the given disk word and sector.
  static DiskAddr96 make(uint32_t diskWord, uint64_t sector);

  uint32_t diskWord() const;
  uint32_t flags() const { return diskWord() & DA96FlagBits; }
  // -1 for the special values.
  int getDiskNum() const;
  uint64_t getSector() const;
  void setSector(uint64_t s);

  bool isNull() const;
  bool isBroken() const;
  bool isDitto() const;
  // NULL, BROKEN or DITTO.
  bool isSpecial() const { return diskWord() == DASpecialDiskWord; }

  // Widening: a narrow special value gives the wide one.
  DiskAddr96& operator=(const DiskAddr48& narrow);
  bool operator==(const DiskAddr96&) const = default;

  static const DiskAddr96* const invalidDiskAddrP;
  static const DiskAddr96* const brokenDiskAddrP;
  static const DiskAddr96* const dittoDiskAddrP;
};
static_assert(sizeof(DiskAddr96) == sizeof(DiskAddr96Rec));

struct DiskAddr48 {
  uint8_t b[NARROWDASIZE];  // DiskAddr48Rec

  // Narrowing: an all-ones address that is no special value leaves the
  // target unchanged.
  DiskAddr48& operator=(const DiskAddr96& wide);
  bool operator==(const DiskAddr48&) const = default;

  static const DiskAddr48* const invalidDiskAddrP;
  static const DiskAddr48* const brokenDiskAddrP;
  static const DiskAddr48* const dittoDiskAddrP;
};
static_assert(sizeof(DiskAddr48) == sizeof(DiskAddr48Rec));

extern const DiskAddr96 realInvDiskAddr96, realBrknDiskAddr96, realDittoDiskAddr96;
extern const DiskAddr48 realInvDiskAddr48, realBrknDiskAddr48, realDittoDiskAddr48;

// What the replica checks read of a file system's disk table, by disk slot
// (the disk number less one). The file system's object provides it; the
// checks ask it only about slots for which hasDisk is true.
class DiskTableView {
 public:
  // The slot holds a disk of the table.
  virtual bool hasDisk(int index) const = 0;
  // Configuration status in use or replacement: the disk is read first.
  virtual bool diskInUse(int index) const = 0;
  // Status being deleted (allocation-map phase) or references being
  // removed: nothing on the disk survives.
  virtual bool diskReferencesGoing(int index) const = 0;
  // -1 for none.
  virtual int diskFailureGroup(int index) const = 0;

 protected:
  ~DiskTableView() = default;
};

// The slot of an address's disk, or -1 when it names no disk of the table:
// a special value, disk number 0, or a number past the table. Addresses
// come from disks and peers, so every lookup goes through here.
int diskSlotOf(const DiskTableView& table, const DiskAddr96& da);

class DiskAddrContainer;

// All replica addresses of one block. The I/O mailboxes that the module
// shares carry it at fixed offsets: two bytes of counts, two of padding,
// then the addresses at offset 4 (28 bytes in all).
struct RepDiskAddr {
  uint8_t broken = 0;     // 1: the replicas are lost, nReplicas is 0
  uint8_t nReplicas = 0;  // 0 to MAX_REPLICAS
  uint8_t pad[2] = {};
  DiskAddr96 addrs[MAX_REPLICAS] = {};  // entries past nReplicas are meaningless

  bool isNULL() const { return broken == 0 && nReplicas == 0; }
  bool isBroken() const { return broken != 0; }
  bool isDITTO() const { return broken == 0 && nReplicas == 1 && addrs[0].isDitto(); }
  // The block has disk space.
  bool isOK() const { return broken == 0 && nReplicas >= 1 && !addrs[0].isDitto(); }
  bool isALLOC() const { return isOK(); }

  // Counts, broken flags and the replicas in use, byte for byte.
  bool operator==(const RepDiskAddr& o) const;
  // As ==, with each replica's flag bits left out: the same blocks.
  bool compAddr(const RepDiskAddr& o) const;

  // The caller keeps the count within MAX_REPLICAS and i below nReplicas.
  void append(const DiskAddr96& da) { addrs[nReplicas++] = da; }
  void replace(int i, const DiskAddr96& da) { addrs[i] = da; }
  void remove(int i);
  // The next block of a contiguous run: every replica delta sectors on.
  void incSectorAddress(int64_t delta);
  // A hash key: the wrapping sum of every replica's three words as this
  // machine reads the stored bytes; 0 without replicas.
  uint32_t sum() const;

  // Broken, or every replica (at least one) on a disk whose references
  // are going. A replica that names no disk is on none of them.
  bool chkBroken(const DiskTableView& table) const;
  // The replica to read first: 1 when there are two or more and replica
  // 0's disk is not in use, else 0 (also when replica 0 names no disk, so
  // that the read meets the bad address and reports it).
  int diskIndexForRead(const DiskTableView& table) const;

  // Pointer i of a stored array, each pointer nReplicas entries. Valid
  // entries win over broken and ditto marks, broken over ditto; at most
  // MAX_REPLICAS valid entries are taken.
  void getFromArray(const DiskAddrContainer& c, int i, int nReplicas);
  void getFromArray(const void* array, int i, int nReplicas, int width);
  // The reverse; 1 when any entry changed. Entries are compared before they
  // are written, so an unchanged array stays byte for byte the same.
  int putIntoArray(const DiskAddrContainer& c, int i, int nReplicas) const;
  int putIntoArray(void* array, int i, int nReplicas, int width) const;
  int putIntoArray96(void* array, int i, int nReplicas) const;
  int putIntoArray48(void* array, int i, int nReplicas) const;

  // The export form in width-byte entries: the bytes written, or 0 (nothing
  // written) when len cannot hold them.
  int exportDA(void* buf, int len, int width) const;
  // From a buffer of len bytes; swap: the count is in the other byte order.
  // 22 when the buffer is shorter than the count announces, or the count is
  // above MAX_REPLICAS; the address is then NULL.
  Errno importDA(const void* buf, int len, int width, unsigned swap);
  // Through a reader (len bytes into dest; *status set when the source
  // ended first), as the log's replay reads records. *consumed gets the
  // bytes taken. A count above MAX_REPLICAS: 214, the address broken and
  // nothing consumed.
  using ReadFn = Errno (*)(void* ctx, unsigned* status, int len, void* dest);
  Errno importDA(void* ctx, unsigned* status, ReadFn read, int* consumed, int width,
                 unsigned swap);

  // The label, then NULL, BROKEN, DITTO or the replicas, to the dump output.
  void dump(const char* label) const;
};
static_assert(sizeof(RepDiskAddr) == 28);
static_assert(offsetof(RepDiskAddr, addrs) == 4);

// The address of one file block: its replicas and the size of its space.
struct fsDiskAddr : RepDiskAddr {
  uint8_t nSubblocks = 0;  // a full block, or the fragment of a last block

  int getNSubblocks() const { return nSubblocks; }
  // The replicated part in len - 2 bytes, then the subblock count: the
  // total, or 0 when the replicated part does not fit.
  int exportDA(void* buf, int len, int width) const;
  // Appends each replica to distinct, or to dups when a replica already in
  // distinct lies in its failure group (failure group -1, and a replica
  // that names no disk, match only the very same disk).
  void extractDupReplicasInFGs(const DiskTableView& table, fsDiskAddr* distinct,
                               fsDiskAddr* dups) const;
  void dump(const char* label) const;
};

// A view over a stored array of addresses; it owns nothing and checks no
// index against its limit.
class DiskAddrContainer {
 public:
  DiskAddrContainer() = default;
  void init(void* array, int width, int limit);
  // An inode's pointer array: the variable area after the header.
  void initInode(void* inode, int inodeSize, int diskAddrSize);

  // base moves n entries on, limit n down.
  void seek(int n);
  // Entry i, widened when the width is 6.
  DiskAddr96 operator[](int i) const;
  // Entry i := da, narrowed when the width is 6.
  void setDA(int i, const DiskAddr96& da);
  // n entries from another container: one block copy when the widths are
  // equal, else entry by entry.
  void copyInArray(const DiskAddrContainer& from, int n);
  // n entries of a raw array of width bytes each.
  void copyInArray(const void* from, int n, int width);

  uint8_t* getBase() const { return base_; }
  int getWidth() const { return width_; }
  int getLimit() const { return limit_; }

 private:
  uint8_t* base_ = nullptr;
  int width_ = -1;
  int limit_ = 0x7FFFFFFE;
};
