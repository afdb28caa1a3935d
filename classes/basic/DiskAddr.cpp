/*
 * Converts block addresses between the wide, narrow and replicated forms, and to and from arrays
 * and export records. The wide form is the working one: stored entries are widened by readWidth on
 * the way in and narrowed by DiskAddr48's assignment on the way out. Both assignments look for the
 * special values first, because these do not follow the ordinary bit mapping. A RepDiskAddr keeps
 * its usable replicas packed at the front, with lost replicas shown by the broken flag.
 */
#include "classes/basic/DiskAddr.h"

#include <cstring>

#include "classes/basic/ByteOrder.h"

namespace {

constexpr uint32_t AllOnes = DiskAddr96::AllOnes;
constexpr uint32_t FlagBits96 = DiskAddr96::FlagBits;
constexpr uint16_t FlagBits48 = 0xF000u;
constexpr uint16_t DiskBits48 = 0x0FFFu;

constexpr DiskAddr96 wide(uint32_t w1, uint32_t w2) {
  return DiskAddr96{{0xFF, 0xFF, 0xFF, 0xFF, uint8_t(w1 >> 24), uint8_t(w1 >> 16),
                     uint8_t(w1 >> 8), uint8_t(w1), uint8_t(w2 >> 24), uint8_t(w2 >> 16),
                     uint8_t(w2 >> 8), uint8_t(w2)}};
}
constexpr DiskAddr48 narrow(uint32_t w) {
  return DiskAddr48{{0xFF, 0xFF, uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)}};
}

// The specials in the order conversions test them: NULL, broken, ditto.
struct SpecialPair {
  const DiskAddr96* w;
  const DiskAddr48* n;
};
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

}  // namespace

// These are constant-initialized through constexpr helpers, so they hold their values before any
// dynamic initializer runs, in whatever file.
const DiskAddr96 realInvDiskAddr96 = wide(0xFFFFFFFFu, 0xFFFFFFFFu);
const DiskAddr96 realBrknDiskAddr96 = wide(0xBAD0BAD1u, 0xBAD2BAD3u);
const DiskAddr96 realDittoDiskAddr96 = wide(0xFFFED1D0u, 0xFFFED1D0u);
const DiskAddr48 realInvDiskAddr48 = narrow(0xFFFFFFFFu);
const DiskAddr48 realBrknDiskAddr48 = narrow(0xBAD1BAD1u);
const DiskAddr48 realDittoDiskAddr48 = narrow(0xFFFED1D0u);

uint32_t DiskAddr96::diskWord() const { return getBE32(b); }

int DiskAddr96::getDiskNum() const {
  uint32_t w = diskWord();
  // The flags are masked off: disk word 0x10000005 gives disk number 5.
  return w == AllOnes ? -1 : int(w & ~FlagBits96);
}

uint64_t DiskAddr96::getSector() const { return uint64_t(getBE32(b + 4)) << 32 | getBE32(b + 8); }

void DiskAddr96::setSector(uint64_t s) {
  putBE32(b + 4, uint32_t(s >> 32));
  putBE32(b + 8, uint32_t(s));
}

DiskAddr96 DiskAddr96::make(uint32_t diskWord, uint64_t sector) {
  DiskAddr96 a;
  putBE32(a.b, diskWord);
  a.setSector(sector);
  return a;
}

bool DiskAddr96::isNull() const { return *this == realInvDiskAddr96; }
bool DiskAddr96::isBroken() const { return *this == realBrknDiskAddr96; }
bool DiskAddr96::isDitto() const { return *this == realDittoDiskAddr96; }

DiskAddr96& DiskAddr96::operator=(const DiskAddr48& n) {
  // The all-ones word alone does not make a special; the four sector bytes must match too. With
  // other sector bytes the address converts as an ordinary one, its disk word becoming 0xF0000FFF.
  if (n.b[0] == 0xFF && n.b[1] == 0xFF) {
    for (const SpecialPair& s : Specials)
      if (memcmp(n.b + 2, s.n->b + 2, 4) == 0) return *this = *s.w;
  }
  const uint16_t w = getBE16(n.b);
  // Flags move from bits 15-12 to bits 31-28 and the number stays low: 0x1005 becomes 0x10000005.
  const uint32_t disk = uint32_t(w & FlagBits48) << 16 | (w & DiskBits48);
  *this = make(disk, getBE32(n.b + 2));
  return *this;
}

DiskAddr48& DiskAddr48::operator=(const DiskAddr96& w) {
  const uint32_t disk = w.diskWord();
  if (disk == AllOnes) {
    // The disk word is already known to be all ones, so only the eight sector bytes decide which
    // special this is.
    for (const SpecialPair& s : Specials)
      if (memcmp(w.b + 4, s.w->b + 4, 8) == 0) return *this = *s.n;
    return *this;
  }
  // The reverse packing: 0x10000005 becomes 0x1005. The narrow form has room for 12 bits of disk
  // number and 32 bits of sector; higher bits are not carried over.
  const uint16_t word = uint16_t((disk & FlagBits96) >> 16 | (disk & DiskBits48));
  putBE16(b, word);
  putBE32(b + 2, uint32_t(w.getSector()));
  return *this;
}

bool RepDiskAddr::operator==(const RepDiskAddr& o) const {
  if (broken != o.broken || nReplicas != o.nReplicas) return false;
  // Only entries in use are compared, since those past nReplicas may hold leftovers of earlier
  // values.
  for (int k = 0; k < nReplicas && k < MAX_REPLICAS; k++)
    if (!(addrs[k] == o.addrs[k])) return false;
  return true;
}

void RepDiskAddr::getFromArray(const void* array, int i, int n, int width) {
  // With i = 3, n = 2 and width 6 the pointer starts at byte 36. Converting i first makes the
  // whole product size_t arithmetic.
  const uint8_t* p = static_cast<const uint8_t*>(array) + size_t(i) * n * width;
  bool sawBroken = false, sawDitto = false;
  broken = 0;
  nReplicas = 0;
  // NULL entries are squeezed out, so a stored pair (NULL, A) loads as one replica A in addrs[0],
  // and storing it again gives (A, NULL). Entries past MAX_REPLICAS are not looked at.
  for (int k = 0; k < n && k < MAX_REPLICAS; k++, p += width) {
    const DiskAddr96 a = readWidth(p, width);
    if (a.isBroken())
      sawBroken = true;
    else if (a.isDitto())
      sawDitto = true;
    else if (!a.isNull())
      addrs[nReplicas++] = a;
  }
  // One ordinary replica outweighs any marker beside it; without one, broken takes precedence over
  // ditto.
  if (nReplicas > 0) return;
  if (sawBroken) {
    broken = 1;
    addrs[0] = realBrknDiskAddr96;
  } else if (sawDitto) {
    // Ditto counts as one replica, so isNULL is false and comparing, storing and exporting carry
    // the marker like an address.
    nReplicas = 1;
    addrs[0] = realDittoDiskAddr96;
  } else {
    addrs[0] = realInvDiskAddr96;
  }
}

int RepDiskAddr::putIntoArray(void* array, int i, int n, int width) const {
  uint8_t* p = static_cast<uint8_t*>(array) + size_t(i) * n * width;
  int changed = 0;
  for (int k = 0; k < n; k++, p += width) {
    // A broken pointer is stored as one broken marker followed by NULLs, which getFromArray reads
    // back as broken. Slots beyond the replicas in use are filled with NULL.
    const DiskAddr96& a = broken ? (k == 0 ? realBrknDiskAddr96 : realInvDiskAddr96)
                                 : (k < nReplicas && k < MAX_REPLICAS ? addrs[k] : realInvDiskAddr96);
    uint8_t entry[WIDEDASIZE];
    if (width == NARROWDASIZE) {
      DiskAddr48 s;
      memcpy(s.b, p, NARROWDASIZE);  // an unconvertible address keeps the entry
      s = a;
      memcpy(entry, s.b, NARROWDASIZE);
    } else {
      memcpy(entry, a.b, WIDEDASIZE);
    }
    if (memcmp(p, entry, width) != 0) {
      memcpy(p, entry, width);
      changed = 1;
    }
  }
  return changed;
}

void RepDiskAddr::remove(int i) {
  // Later replicas move down in order, so the ones in use stay contiguous.
  for (int k = i; k + 1 < nReplicas; k++) addrs[k] = addrs[k + 1];
  nReplicas--;
}

namespace {

constexpr uint16_t ExportBroken = 0xFFFF;

void putWidth(uint8_t* p, const DiskAddr96& a, int width) {
  if (width == NARROWDASIZE) {
    // Starts from zeros because assignment may leave its target as it was, and here there is no
    // earlier entry to keep.
    DiskAddr48 s{};
    s = a;
    memcpy(p, s.b, NARROWDASIZE);
  } else {
    memcpy(p, a.b, WIDEDASIZE);
  }
}

}  // namespace

int RepDiskAddr::exportDA(void* buf, int size, int width) const {
  const int n = broken ? 0 : (nReplicas < MAX_REPLICAS ? nReplicas : MAX_REPLICAS);
  // Two wide replicas take 2 + 2 * 12 = 26 bytes, while a NULL or broken address takes 2. The size
  // is checked before anything is written.
  const int len = 2 + n * width;
  if (len > size) return 0;
  uint8_t* p = static_cast<uint8_t*>(buf);
  const uint16_t count = broken ? ExportBroken : uint16_t(n);
  memcpy(p, &count, 2);
  for (int k = 0; k < n; k++) putWidth(p + 2 + k * width, addrs[k], width);
  return len;
}

Errno RepDiskAddr::importDA(ReadFn read, void* arg, unsigned* eol, int* fieldLen, int width,
                            bool swapCount) {
  uint16_t count = 0;
  *fieldLen = 0;
  if (Errno rc = read(arg, eol, 2, &count)) return rc;
  if (*eol) return E_OK;
  *fieldLen = 2;
  // Swapping comes before the checks: a foreign 0x0200 means 2, while the broken mark 0xFFFF reads
  // the same either way.
  if (swapCount) count = uint16_t(count >> 8 | count << 8);
  if (count == ExportBroken) {
    broken = 1;
    nReplicas = 0;
    addrs[0] = realBrknDiskAddr96;
    return E_OK;
  }
  // Rejected before any member changes, so the earlier address survives a bad count.
  if (count > MAX_REPLICAS) return E_INVAL;
  broken = 0;
  nReplicas = 0;
  for (int k = 0; k < count; k++) {
    uint8_t raw[WIDEDASIZE];
    if (Errno rc = read(arg, eol, width, raw)) return rc;
    if (*eol) return E_OK;
    *fieldLen += width;
    // The count grows only once a replica has arrived whole, so an early end or a read error
    // leaves just the complete ones counted. Unlike getFromArray, this keeps NULL entries.
    addrs[nReplicas++] = readWidth(raw, width);
  }
  return E_OK;
}
