/*
 * Converts disk addresses between a 12-byte wide and a 6-byte narrow form, both big-endian, and
 * moves replicated addresses between memory, stored arrays and an export format. In memory a
 * replicated address holds wide addresses; getFromArray packs the entries of one stored pointer
 * into it, and putIntoArray and exportDA write it out again in the width asked for. NULL, broken
 * and ditto are reserved values that conversions map through one table. A container adds base,
 * width and limit to a raw array, so that code above it need not know the width.
 */
#include "fs/fsDiskAddr.h"

#include <cstring>

#include "classes/basic/DumpOutput.h"
#include "fs/InodeFormat.h"

namespace {

constexpr int DiskWordAt = offsetof(DiskAddr96Rec, diskWord);
constexpr int SectorAt = offsetof(DiskAddr96Rec, sector);
constexpr int NarrowWordAt = offsetof(DiskAddr48Rec, diskWord);
constexpr int NarrowSectorAt = offsetof(DiskAddr48Rec, sector);

// Being constexpr, this lets the constants below be ready before any dynamic initializer runs.
constexpr DiskAddr96 wide(uint64_t sector) {
  return DiskAddr96{{0xFF, 0xFF, 0xFF, 0xFF, uint8_t(sector >> 56), uint8_t(sector >> 48),
                     uint8_t(sector >> 40), uint8_t(sector >> 32), uint8_t(sector >> 24),
                     uint8_t(sector >> 16), uint8_t(sector >> 8), uint8_t(sector)}};
}
constexpr DiskAddr48 narrow(uint32_t sector) {
  return DiskAddr48{{0xFF, 0xFF, uint8_t(sector >> 24), uint8_t(sector >> 16),
                     uint8_t(sector >> 8), uint8_t(sector)}};
}

// The specials in the order conversions test them: NULL, broken, ditto.
struct SpecialPair {
  const DiskAddr96* w;
  const DiskAddr48* n;
};
// Each pair must name the same special in both widths, since conversions in both directions search
// this table by sector.
const SpecialPair Specials[] = {{&realInvDiskAddr96, &realInvDiskAddr48},
                                {&realBrknDiskAddr96, &realBrknDiskAddr48},
                                {&realDittoDiskAddr96, &realDittoDiskAddr48}};

// A stored address of the given width, widened.
DiskAddr96 readWidth(const uint8_t* p, int width) {
  DiskAddr96 a;
  if (width == NARROWDASIZE) {
    DiskAddr48 s;
    memcpy(s.b, p, NARROWDASIZE);
    a = s;
  } else {
    memcpy(a.b, p, WIDEDASIZE);
  }
  return a;
}

// a stored at p in the given width; an address that does not narrow
// leaves the entry as it was.
void writeWidth(uint8_t* p, const DiskAddr96& a, int width) {
  if (width == NARROWDASIZE) {
    DiskAddr48 s;
    // Load the old bytes first: the assignment leaves s untouched for a special disk word with an
    // unknown sector, and the old entry is then written back.
    memcpy(s.b, p, NARROWDASIZE);
    s = a;
    memcpy(p, s.b, NARROWDASIZE);
  } else {
    memcpy(p, a.b, WIDEDASIZE);
  }
}

// The count of replicas that an address in memory may claim.
int boundedReplicas(const RepDiskAddr& a) {
  return a.nReplicas < MAX_REPLICAS ? a.nReplicas : MAX_REPLICAS;
}

void setNull(RepDiskAddr* a) {
  a->broken = 0;
  a->nReplicas = 0;
  a->addrs[0] = realInvDiskAddr96;
}

// NULL and broken both have no replicas; the broken field and addrs[0] tell them apart.
void setBroken(RepDiskAddr* a) {
  a->broken = 1;
  a->nReplicas = 0;
  a->addrs[0] = realBrknDiskAddr96;
}

}  // namespace

const DiskAddr96 realInvDiskAddr96 = wide(DANullSector96);
const DiskAddr96 realBrknDiskAddr96 = wide(DABrokenSector96);
const DiskAddr96 realDittoDiskAddr96 = wide(DADittoSector96);
const DiskAddr48 realInvDiskAddr48 = narrow(DANullSector48);
const DiskAddr48 realBrknDiskAddr48 = narrow(DABrokenSector48);
const DiskAddr48 realDittoDiskAddr48 = narrow(DADittoSector48);

const DiskAddr96* const DiskAddr96::invalidDiskAddrP = &realInvDiskAddr96;
const DiskAddr96* const DiskAddr96::brokenDiskAddrP = &realBrknDiskAddr96;
const DiskAddr96* const DiskAddr96::dittoDiskAddrP = &realDittoDiskAddr96;
const DiskAddr48* const DiskAddr48::invalidDiskAddrP = &realInvDiskAddr48;
const DiskAddr48* const DiskAddr48::brokenDiskAddrP = &realBrknDiskAddr48;
const DiskAddr48* const DiskAddr48::dittoDiskAddrP = &realDittoDiskAddr48;

// ---- One address

uint32_t DiskAddr96::diskWord() const { return getBE32(b + DiskWordAt); }

int DiskAddr96::getDiskNum() const {
  const uint32_t w = diskWord();
  return w == DASpecialDiskWord ? -1 : int(w & DA96DiskBits);
}

uint64_t DiskAddr96::getSector() const { return getBE64(b + SectorAt); }

void DiskAddr96::setSector(uint64_t s) { putBE64(b + SectorAt, s); }

DiskAddr96 DiskAddr96::make(uint32_t diskWord, uint64_t sector) {
  DiskAddr96 a;
  putBE32(a.b + DiskWordAt, diskWord);
  a.setSector(sector);
  return a;
}

bool DiskAddr96::isNull() const { return *this == realInvDiskAddr96; }
bool DiskAddr96::isBroken() const { return *this == realBrknDiskAddr96; }
bool DiskAddr96::isDitto() const { return *this == realDittoDiskAddr96; }

DiskAddr96& DiskAddr96::operator=(const DiskAddr48& n) {
  const uint16_t w = getBE16(n.b + NarrowWordAt);
  if (w == DA48SpecialDiskWord) {
    for (const SpecialPair& s : Specials)
      if (memcmp(n.b + NarrowSectorAt, s.n->b + NarrowSectorAt, 4) == 0) return *this = *s.w;
  }
  // Flag bits sit 16 positions higher in the wide word.
  const uint32_t disk = uint32_t(w & DA48FlagBits) << 16 | (w & DA48DiskBits);
  return *this = make(disk, getBE32(n.b + NarrowSectorAt));
}

DiskAddr48& DiskAddr48::operator=(const DiskAddr96& w) {
  const uint32_t disk = w.diskWord();
  if (disk == DASpecialDiskWord) {
    for (const SpecialPair& s : Specials)
      if (memcmp(w.b + SectorAt, s.w->b + SectorAt, 8) == 0) return *this = *s.n;
    return *this;
  }
  putBE16(b + NarrowWordAt, uint16_t((disk & DA96FlagBits) >> 16 | (disk & DA48DiskBits)));
  // The cast keeps the low 32 bits: sector 0x100000005 would be stored as 5, so the narrow form
  // suits only sectors below 2^32.
  putBE32(b + NarrowSectorAt, uint32_t(w.getSector()));
  return *this;
}

// Disk numbers count from 1 and table slots from 0, so disk 5 is slot 4. Disk 0, a special address
// and a slot the table does not have all give -1.
int diskSlotOf(const DiskTableView& table, const DiskAddr96& da) {
  const int disk = da.getDiskNum();
  if (disk < 1) return -1;
  return table.hasDisk(disk - 1) ? disk - 1 : -1;
}

// ---- Replicated addresses

bool RepDiskAddr::operator==(const RepDiskAddr& o) const {
  if (broken != o.broken || nReplicas != o.nReplicas) return false;
  for (int k = 0; k < boundedReplicas(*this); k++)
    if (!(addrs[k] == o.addrs[k])) return false;
  return true;
}

// Like operator== but blind to the flag bits, so the same disks and sectors match even if their
// flags differ.
bool RepDiskAddr::compAddr(const RepDiskAddr& o) const {
  if (broken != o.broken || nReplicas != o.nReplicas) return false;
  for (int k = 0; k < boundedReplicas(*this); k++) {
    if ((addrs[k].diskWord() & ~DA96FlagBits) != (o.addrs[k].diskWord() & ~DA96FlagBits))
      return false;
    if (memcmp(addrs[k].b + SectorAt, o.addrs[k].b + SectorAt, 8) != 0) return false;
  }
  return true;
}

// Shifts the later replicas down in order: remove(1) of three moves addrs[2] to addrs[1] and
// leaves two. i must name an existing replica, as the count drops in any case.
void RepDiskAddr::remove(int i) {
  for (int k = i; k + 1 < boundedReplicas(*this); k++) addrs[k] = addrs[k + 1];
  nReplicas--;
}

// A negative delta works through unsigned wraparound: sector 100 with delta -8 becomes 92.
void RepDiskAddr::incSectorAddress(int64_t delta) {
  for (int k = 0; k < boundedReplicas(*this); k++)
    addrs[k].setSector(addrs[k].getSector() + uint64_t(delta));
}

// Adds 32-bit words modulo 2^32, so the order of the replicas does not change the result.
uint32_t RepDiskAddr::sum() const {
  uint32_t s = 0;
  for (int k = 0; k < boundedReplicas(*this); k++)
    for (int w = 0; w < WIDEDASIZE; w += 4) s += rd32(addrs[k].b + w);
  return s;
}

// Apart from the broken mark, every replica must lie on a disk whose references are going. One
// replica without a table slot, or on a staying disk, is enough for false, and a NULL pointer
// gives false too.
bool RepDiskAddr::chkBroken(const DiskTableView& table) const {
  if (isBroken()) return true;
  const int n = boundedReplicas(*this);
  if (n == 0) return false;
  for (int k = 0; k < n; k++) {
    const int index = diskSlotOf(table, addrs[k]);
    if (index < 0 || !table.diskReferencesGoing(index)) return false;
  }
  return true;
}

// The result is a replica index, not a disk. Only the first replica's disk is tested; the second
// is returned untested.
int RepDiskAddr::diskIndexForRead(const DiskTableView& table) const {
  if (nReplicas < 2) return 0;
  const int index = diskSlotOf(table, addrs[0]);
  if (index < 0) return 0;
  return table.diskInUse(index) ? 0 : 1;
}

void RepDiskAddr::getFromArray(const DiskAddrContainer& c, int i, int n) {
  getFromArray(c.getBase(), i, n, c.getWidth());
}

void RepDiskAddr::getFromArray(const void* array, int i, int n, int width) {
  // Pointer i starts i * n entries into the array: i = 3, n = 2 and 12-byte entries give byte 72.
  // The cast comes first so that the product is not computed in int.
  const uint8_t* p = static_cast<const uint8_t*>(array) + ptrdiff_t(i) * n * width;
  bool sawBroken = false, sawDitto = false;
  broken = 0;
  nReplicas = 0;
  for (int k = 0; k < n; k++, p += width) {
    // An ordinary address (no special disk word) is none of the special
    // forms: taken without testing them, as nearly every pointer is.
    if (width == NARROWDASIZE) {
      const uint16_t w = getBE16(p + NarrowWordAt);
      const uint32_t disk = uint32_t(w & DA48FlagBits) << 16 | (w & DA48DiskBits);
      if (w != DA48SpecialDiskWord && disk != DASpecialDiskWord) {
        if (nReplicas < MAX_REPLICAS) addrs[nReplicas++] = DiskAddr96::make(disk, getBE32(p + NarrowSectorAt));
        continue;
      }
    } else if (getBE32(p + DiskWordAt) != DASpecialDiskWord) {
      if (nReplicas < MAX_REPLICAS) memcpy(addrs[nReplicas++].b, p, WIDEDASIZE);
      continue;
    }
    const DiskAddr96 a = readWidth(p, width);
    if (a.isBroken())
      sawBroken = true;
    else if (a.isDitto())
      sawDitto = true;
    else if (!a.isNull() && nReplicas < MAX_REPLICAS)
      addrs[nReplicas++] = a;
  }
  // One real address outweighs all special entries: {NULL, A, broken} reads as A alone. Without
  // any, broken outranks ditto and ditto outranks NULL.
  if (nReplicas > 0) return;
  if (sawBroken) {
    setBroken(this);
  } else if (sawDitto) {
    // Ditto is stored as one replica, unlike NULL and broken, so loops over the replicas visit it.
    nReplicas = 1;
    addrs[0] = realDittoDiskAddr96;
  } else {
    setNull(this);
  }
}

int RepDiskAddr::putIntoArray(const DiskAddrContainer& c, int i, int n) const {
  return putIntoArray(c.getBase(), i, n, c.getWidth());
}

int RepDiskAddr::putIntoArray(void* array, int i, int n, int width) const {
  return width == NARROWDASIZE ? putIntoArray48(array, i, n) : putIntoArray96(array, i, n);
}

namespace {

// Pointer i of n entries of the width: broken, the replicas, NULL for the
// rest; each entry written only when it differs.
int putPointer(const RepDiskAddr& a, void* array, int i, int n, int width) {
  uint8_t* p = static_cast<uint8_t*>(array) + ptrdiff_t(i) * n * width;
  // With n smaller than the count, the replicas beyond n are not stored. A broken pointer marks
  // only the first entry, and getFromArray still reads it back as broken because NULL entries do
  // not count.
  const int have = a.isBroken() ? 0 : boundedReplicas(a);
  int changed = 0;
  for (int k = 0; k < n; k++, p += width) {
    const DiskAddr96& v = a.isBroken() ? (k == 0 ? realBrknDiskAddr96 : realInvDiskAddr96)
                                       : (k < have ? a.addrs[k] : realInvDiskAddr96);
    uint8_t entry[WIDEDASIZE];
    // Built from the stored bytes, so an address that does not narrow compares equal and reports
    // no change.
    memcpy(entry, p, size_t(width));
    writeWidth(entry, v, width);
    if (memcmp(p, entry, size_t(width)) != 0) {
      memcpy(p, entry, size_t(width));
      changed = 1;
    }
  }
  return changed;
}

}  // namespace

int RepDiskAddr::putIntoArray96(void* array, int i, int n) const {
  return putPointer(*this, array, i, n, WIDEDASIZE);
}

int RepDiskAddr::putIntoArray48(void* array, int i, int n) const {
  return putPointer(*this, array, i, n, NARROWDASIZE);
}

// ---- The export form

int RepDiskAddr::exportDA(void* buf, int len, int width) const {
  // The form is a count in host byte order and then the addresses; broken is the count
  // DAExportBroken alone. NULL exports a zero count, so a return of 0 means that the buffer is too
  // short, and then nothing is written.
  const int n = isBroken() ? 0 : boundedReplicas(*this);
  const int need = DAExportCountBytes + n * width;
  if (need > len) return 0;
  uint8_t* p = static_cast<uint8_t*>(buf);
  const uint16_t count = isBroken() ? DAExportBroken : uint16_t(n);
  memcpy(p, &count, DAExportCountBytes);
  for (int k = 0; k < n; k++) {
    uint8_t* at = p + DAExportCountBytes + k * width;
    // writeWidth may leave the entry alone, and buf need not hold a valid old one, so NULL is put
    // there first.
    if (width == NARROWDASIZE) memcpy(at, realInvDiskAddr48.b, NARROWDASIZE);
    writeWidth(at, addrs[k], width);
  }
  return need;
}

Errno RepDiskAddr::importDA(const void* buf, int len, int width, unsigned swap) {
  setNull(this);
  if (len < DAExportCountBytes) return E_INVAL;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  uint16_t count;
  memcpy(&count, p, DAExportCountBytes);
  // Only the count needs swapping; the addresses are stored as big-endian bytes.
  if (swap) count = swap16(count);
  if (count == DAExportBroken) {
    setBroken(this);
    return E_OK;
  }
  // The count comes from a peer or a disk: more replicas than an address
  // holds would be copied past addrs.
  const int n = count & 0xFF;
  if (n > MAX_REPLICAS || DAExportCountBytes + n * width > len) return E_INVAL;
  for (int k = 0; k < n; k++) addrs[k] = readWidth(p + DAExportCountBytes + k * width, width);
  nReplicas = uint8_t(n);
  return E_OK;
}

// Reads the same form through a callback. read can return E_OK with *status set, so the caller
// must check both; *consumed stays 0 on every failure.
Errno RepDiskAddr::importDA(void* ctx, unsigned* status, ReadFn read, int* consumed, int width,
                            unsigned swap) {
  *consumed = 0;
  uint16_t count = 0;
  Errno rc = read(ctx, status, DAExportCountBytes, &count);
  if (rc != E_OK || *status) return rc;
  if (swap) count = swap16(count);
  if (count == DAExportBroken) {
    setBroken(this);
    *consumed = DAExportCountBytes;
    return E_OK;
  }
  // This test must come before the second read, since raw has room for MAX_REPLICAS addresses.
  // Unlike the buffer version, an excess count marks the address broken.
  if (count > MAX_REPLICAS) {
    setBroken(this);
    return E_METADATA;
  }
  setNull(this);
  uint8_t raw[MAX_REPLICAS * WIDEDASIZE];
  if (count > 0) {
    rc = read(ctx, status, count * width, raw);
    if (rc != E_OK || *status) return rc;
  }
  for (int k = 0; k < count; k++) addrs[k] = readWidth(raw + k * width, width);
  nReplicas = uint8_t(count);
  *consumed = DAExportCountBytes + count * width;
  return E_OK;
}

int fsDiskAddr::exportDA(void* buf, int len, int width) const {
  // The shorter length holds back room for the subblock count, which follows the last address.
  const int n = RepDiskAddr::exportDA(buf, len - DAExportSubblockBytes, width);
  if (n == 0) return 0;
  const uint16_t subblocks = nSubblocks;
  memcpy(static_cast<uint8_t*>(buf) + n, &subblocks, DAExportSubblockBytes);
  return n + DAExportSubblockBytes;
}

// ---- Failure groups

void fsDiskAddr::extractDupReplicasInFGs(const DiskTableView& table, fsDiskAddr* distinct,
                                         fsDiskAddr* dups) const {
  // distinct and dups are appended to, not cleared. The first replica seen in a group goes to
  // distinct, later ones to dups: groups 1, 2, 1 put the third in dups. A full target drops the
  // address.
  const int n = isBroken() ? 0 : boundedReplicas(*this);
  auto groupOf = [&](const DiskAddr96& da) {
    const int index = diskSlotOf(table, da);
    return index < 0 ? -1 : table.diskFailureGroup(index);
  };
  for (int k = 0; k < n; k++) {
    const DiskAddr96& da = addrs[k];
    const int fg = groupOf(da);
    bool dup = false;
    for (int j = 0; j < boundedReplicas(*distinct) && !dup; j++) {
      const DiskAddr96& other = distinct->addrs[j];
      // A replica with no known group can only be matched by disk number, so two such replicas on
      // different disks both count as distinct.
      dup = fg == -1 ? da.getDiskNum() == other.getDiskNum() : groupOf(other) == fg;
    }
    fsDiskAddr* to = dup ? dups : distinct;
    if (to->nReplicas < MAX_REPLICAS) to->append(da);
  }
}

// ---- Dumps

namespace {

constexpr int DumpWrapColumn = 70;
constexpr int DumpFirstColumn = 11;  // past the label: " DiskAddrs:"
constexpr int DumpReplicaColumns = 9;

// The replicas after a prefix of prefixLen printed columns.
void dumpReplicas(const RepDiskAddr& a, int prefixLen) {
  if (a.isNULL()) {
    dprintf(" NULL\n");
    return;
  }
  if (a.isBroken()) {
    dprintf(" BROKEN\n");
    return;
  }
  if (a.isDITTO()) {
    dprintf(" DITTO\n");
    return;
  }
  dprintf(" DiskAddrs:");
  // The column is an estimate, as each replica counts as nine whatever its printed length. After a
  // 50-column prefix it starts at 61, and the second replica, reaching 79, causes a break if more
  // follow.
  int column = prefixLen + DumpFirstColumn;
  const int n = boundedReplicas(a);
  for (int k = 0; k < n; k++) {
    const uint32_t w = a.addrs[k].diskWord();
    dprintf(" %s%s%d:%lld", (w & DAFlagP) ? "P " : "", (w & DAFlagS) ? "S " : "",
            a.addrs[k].getDiskNum(), static_cast<long long>(a.addrs[k].getSector()));
    column += DumpReplicaColumns;
    if (column > DumpWrapColumn && k + 1 < n) {
      dprintf("\n%*s", prefixLen, "");
      column = prefixLen;
    }
  }
  dprintf("\n");
}

}  // namespace

void RepDiskAddr::dump(const char* label) const {
  dprintf("%s", label);
  dumpReplicas(*this, int(strlen(label)));
}

void fsDiskAddr::dump(const char* label) const {
  const int n = dprintf("%s %d subblocks,", label, getNSubblocks());
  dumpReplicas(*this, n);
}

// ---- Containers

void DiskAddrContainer::init(void* array, int width, int limit) {
  // The container only points into the array and does not own it. limit is the last valid index,
  // not the count.
  base_ = static_cast<uint8_t*>(array);
  width_ = width;
  limit_ = limit;
}

void DiskAddrContainer::initInode(void* inode, int inodeSize, int diskAddrSize) {
  const int header = inodeHeaderLen(diskAddrSize);
  // With 384 bytes left after the header and 12-byte entries there are 32 of them, so the limit is
  // 31.
  init(static_cast<uint8_t*>(inode) + header, diskAddrSize, (inodeSize - header) / diskAddrSize - 1);
}

// Index 0 becomes the former n while the last entry stays the same: limit 31 becomes 27 after
// seek(4). The caller keeps n in range.
void DiskAddrContainer::seek(int n) {
  base_ += ptrdiff_t(n) * width_;
  limit_ -= n;
}

DiskAddr96 DiskAddrContainer::operator[](int i) const {
  return readWidth(base_ + ptrdiff_t(i) * width_, width_);
}

void DiskAddrContainer::setDA(int i, const DiskAddr96& da) {
  writeWidth(base_ + ptrdiff_t(i) * width_, da, width_);
}

// memmove allows overlapping ranges of equal width. The converting loop writes while it reads, so
// there the ranges must not overlap.
void DiskAddrContainer::copyInArray(const DiskAddrContainer& from, int n) {
  if (from.width_ == width_) {
    memmove(base_, from.base_, size_t(n) * size_t(width_));
    return;
  }
  for (int i = 0; i < n; i++) setDA(i, from[i]);
}

void DiskAddrContainer::copyInArray(const void* from, int n, int width) {
  DiskAddrContainer c;
  c.init(const_cast<void*>(from), width, n - 1);
  copyInArray(c, n);
}
