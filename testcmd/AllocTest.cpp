/*
 * Runs one of four checks on allocation-map data and prints the result: three read a file given by
 * path, the fourth feeds generated input to the decoders. runAllocTest parses the line and picks
 * the check; the file checks load their input through readInput and judge its length before or
 * while decoding it. The fuzz starts at runAllocFuzz, which passes one random generator and one
 * AllocFuzzCounts through five routines in a fixed order. FuzzGeometry gives the segment fuzz a
 * small two-disk descriptor, so no real stripe group is needed there.
 */
#include "testcmd/AllocTest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <algorithm>
#include <new>
#include <random>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/FatBitmap.h"
#include "classes/basic/Suballocator.h"
#include "classes/zvcomm/NodeChar.h"
#include "openfile/RecLock.h"
#include "fs/AllocMapLayout.h"
#include "fs/AllocMsgs.h"
#include "stripe/SGTMPhase.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupCfg.h"

namespace {

// Input files are a segment or a map's words: a few megabytes at most.
constexpr long MaxInputBytes = 16L << 20;

// Finds the length by seeking to the end, then reads the whole file in one call. Failures after
// the open fall through to the one fclose and message. A short read returns false with out already
// resized, so callers must not use it then.
bool readInput(const char* path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    dprintf("cannot open %s\n", path);
    return false;
  }
  bool ok = fseek(f, 0, SEEK_END) == 0;
  const long len = ok ? ftell(f) : -1;
  // A failed ftell gives -1 and is refused here. Length 0 passes, so an empty file is a success
  // with an empty vector. The cap also keeps the callers' int(bytes.size()) casts in range.
  ok = ok && len >= 0 && len <= MaxInputBytes && fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out->resize(size_t(len));
    ok = fread(out->data(), 1, size_t(len), f) == size_t(len);
  }
  fclose(f);
  if (!ok) dprintf("cannot read %s (at most %ld bytes)\n", path, MaxInputBytes);
  return ok;
}

void checkFatBitmap(int size, const char* path) {
  std::vector<uint8_t> bytes;
  if (!readInput(path, &bytes)) return;
  // Words of the map's own, so that a short file is judged, never overrun.
  std::vector<uint32_t> words(size_t(FatBitmap::calcNWords(size)) + 1);
  // Copies no more than both buffers hold; words a short file does not reach stay zero.
  memcpy(words.data(), bytes.data(), std::min(bytes.size(), words.size() * 4));
  Errno rc = E_OK;
  // The constructor is told the file's real length, not the padded buffer's, so missing words are
  // reported instead of being counted as zeros.
  FatBitmap m(size, words.data(), int(bytes.size()), &rc);
  if (rc != E_OK) {
    dprintf("fatbitmap size %d: err %d (%zu bytes for %d words)\n", size, rc, bytes.size(),
            m.nWords);
    return;
  }
  dprintf("fatbitmap size %d: err 0 freq[00]=%d freq[01]=%d freq[10]=%d freq[11]=%d\n", size,
          m.freq[0], m.freq[1], m.freq[2], m.freq[3]);
}

// Treats the file as one bare suballocator area starting at offset 0, unlike a segment, where each
// section's area lies at its own dataOffset.
void checkSuballoc(uint32_t type, int subSize, const char* path) {
  std::vector<uint8_t> bytes;
  if (!readInput(path, &bytes)) return;
  BaseSuballocator s;
  s.subInit(subSize, type, 0);
  // Must come before the calls below, which get only a pointer and cannot tell how long the buffer
  // is.
  if (int64_t(bytes.size()) < s.areaBytes()) {
    dprintf("suballoc type %u size %d: err %d (%zu bytes for %d)\n", type, subSize, E_INVAL,
            bytes.size(), s.areaBytes());
    return;
  }
  int u, f;
  // A separate statement, because u and f must be filled before the dprintf arguments are
  // evaluated. The totals are printed whatever checkStructure answers.
  s.getTotalFreeSpace(bytes.data(), &u, &f);
  dprintf("suballoc type %u size %d: check %d unfragmented %d fragmented %d\n", type, subSize,
          s.checkStructure(bytes.data()), u, f);
}

// The sections of segment seg that hold bits, each index checked.
void checkSections(const StripeGroupDesc& d, int seg, std::vector<uint8_t>& bytes) {
  for (int i = 0; i < d.nDiskDataItems && i < SGDescMaxDisks; i++) {
    const SGDiskData* x = d.diskDataPP[i];
    if (x == nullptr || !hasAllocInfoForDisk(d, i, seg)) continue;
    // Summed in 64 bits so that an offset near the int limit cannot wrap to a small value and
    // pass.
    if (int64_t(x->suballoc.dataOffset) + x->suballoc.areaBytes() > int64_t(bytes.size())) {
      dprintf("  disk %d: section past the segment\n", i);
      continue;
    }
    dprintf("  disk %d: check %d\n", i, x->suballoc.checkStructure(bytes.data()));
  }
}

// Without a file system name there is no disk layout to compare with, so validateAlloc gets a null
// context, seg is ignored and no section is visited.
void checkSegment(const char* path, int seg, const char* fsName) {
  std::vector<uint8_t> bytes;
  if (!readInput(path, &bytes)) return;
  if (fsName == nullptr) {
    dprintf("segment %s: err %d\n", path, validateAlloc(bytes.data(), int(bytes.size()), nullptr));
    return;
  }
  StripeGroup* sg = nullptr;
  // Success takes a use of the stripe group that EndUse below gives back; a return added in
  // between would have to call it too.
  if (const Errno rc = StripeGroupCfg::useStripeGroupByName(&sg, fsName, 0, nullptr, -1)) {
    dprintf("stripe group \"%s\" not found (err %d).\n", fsName, rc);
    return;
  }
  {
    // The disk records change only under the descriptor's mutex.
    ThMutexHolder hold(&sg->descMutex);
    const StripeGroupDesc& d = sg->sgDesc;
    const AllocValidation v{&d, int(bytes.size()), seg};
    const Errno rc = validateAlloc(bytes.data(), int(bytes.size()), &v);
    dprintf("segment %s of %s: err %d\n", path, fsName, rc);
    // Sections are looked at only in a segment that passed as a whole.
    if (rc == E_OK) checkSections(d, seg, bytes);
  }
  // The inner block has closed by now, so descMutex, a member of *sg, is unlocked before the use
  // is given up.
  sg->EndUse();
}

// A geometry of two disks in one segment, one section each, for the fuzz.
struct FuzzGeometry {
  explicit FuzzGeometry(int mapType) {
    // A null desc is the sign of failure that the destructor and fuzzSegments test.
    desc.reset(new (std::nothrow) StripeGroupDesc);
    if (desc == nullptr) return;
    desc->blockMapType = mapType;
    desc->subblocksPerFullBlock = 32;
    const uint32_t kind = mapType == ImapScatter ? BaseSuballocator::RunLists
                                                 : BaseSuballocator::SummaryTree;
    // Sections lie back to back behind the header. With 5 and 45 blocks, the segment is the
    // header, two region headers and 50 times AllocRegionBytesPerBlock.
    int off = AllocSegHeaderBytes;
    for (int i = 0; i < 2; i++) {
      SGDiskData& x = disks[i];
      memset(static_cast<void*>(&x), 0, sizeof x);
      x.status = DiskInUse;
      // 160 bits for disk 0 and 1440 for disk 1, that is 32 per block. The block count here must
      // match the one in allocRegionLen.
      x.allocBitsPerRegion = 32 * (5 + 40 * i);
      x.allocSegOffset = off;
      x.allocRegionLen = AllocRegionHeaderBytes + AllocRegionBytesPerBlock * (5 + 40 * i);
      // The index starts one header word into the section, clear of the magic that fuzzSegments
      // stores at allocSegOffset.
      x.suballoc.subInit(x.allocBitsPerRegion, kind, off + AllocSegHeaderWord);
      desc->diskDataPP[i] = &x;
      off += x.allocRegionLen;
    }
    desc->nDiskDataItems = 2;
    desc->bytesPerAllocSegment = off;
    segBytes = off;
  }
  // Disk i's section at offset off with status st, its bits behind it.
  void place(int i, int off, int32_t st) {
    SGDiskData& x = disks[i];
    x.status = st;
    x.allocSegOffset = off;
    // The sum is unsigned because fuzzSegments passes offsets up to INT32_MAX - 3, where a signed
    // addition could overflow.
    x.suballoc.subInit(x.allocBitsPerRegion, desc->blockMapType == ImapScatter
                                                 ? BaseSuballocator::RunLists
                                                 : BaseSuballocator::SummaryTree,
                       int32_t(uint32_t(off) + AllocSegHeaderWord));
  }
  ~FuzzGeometry() {
    if (desc == nullptr) return;
    // The slots point into disks, which is destroyed before desc since it is declared after it.
    // Clearing them first leaves the descriptor no dangling pointers.
    for (SGDiskData*& x : desc->diskDataPP) x = nullptr;
  }
  std::unique_ptr<StripeGroupDesc> desc;
  SGDiskData disks[2];
  int segBytes = 0;
};

// Each round builds a well-formed segment, damages it, and validates it; only accepted segments go
// on to the suballocators. The rounds run once per map type, so segOk and segBad together come to
// twice rounds.
void fuzzSegments(std::mt19937& rng, int rounds, AllocFuzzCounts* c) {
  for (int mapType : {ImapScatter, ImapCluster}) {
    FuzzGeometry g(mapType);
    if (g.desc == nullptr) return;
    for (int round = 0; round < rounds; round++) {
      std::vector<uint8_t> seg(size_t(g.segBytes), 0);
      AllocSegHeader* h = reinterpret_cast<AllocSegHeader*>(seg.data());
      h->magic.set(ALLOCMAP_MAGIC);
      h->format.set(AllocMapFormat);
      h->dataLen.set(uint32_t(g.segBytes));
      for (int i = 0; i < 2; i++) {
        putBE32(seg.data() + g.disks[i].allocSegOffset, allocSectionMagic(i));
        g.disks[i].suballoc.reinit(rng() % 2 != 0, seg.data());
      }
      // Stored after the magics and indexes, which it must cover, and before the damage below.
      // About half the rounds carry the unchecked mark instead.
      h->checksum.set(rng() % 2 ? AllocChecksumUnchecked
                                : CalcChecksum(seg.data(), g.segBytes, AllocSegChecksumOffset));
      for (int k = 0, n = int(rng() % 8); k < n; k++) seg[rng() % seg.size()] = uint8_t(rng());
      if (rng() % 8 == 0) h->dataLen.set(rng());
      // Sometimes a shorter read than the layout wants.
      const int avail = rng() % 8 == 0 ? int(rng() % seg.size()) : int(seg.size());
      seg.resize(size_t(avail));
      // Sometimes the second disk being added, its section's offset
      // damaged: past the record, across its end, into the header, near
      // the largest int or negative.
      const int good = g.disks[1].allocSegOffset;
      const bool damaged = rng() % 4 == 0;
      if (damaged) {
        const int offs[] = {g.segBytes + 64, g.segBytes - 8, 8, INT32_MAX - 3, -64, 1 << 30};
        // v below points at the same descriptor, so validateAlloc sees this placement.
        g.place(1, offs[rng() % 6], DiskBeingAdded);
        if (calcActiveSegmentLen(*g.desc, 0) > g.segBytes) c->addedLengthFaults++;
      }
      const AllocValidation v{g.desc.get(), avail, 0};
      const Errno judged = validateAlloc(seg.data(), avail, &v);
      if (damaged) (judged != E_OK ? c->addedRefused : c->addedTaken)++;
      if (judged != E_OK) {
        c->segBad++;
        // g is shared by all rounds of a map type. Without this, the next round would take the
        // damaged offset as good and write its section magic there, possibly outside the buffer.
        if (damaged) g.place(1, good, DiskInUse);
        continue;
      }
      c->segOk++;
      for (int i = 0; i < 2; i++) {
        const BaseSuballocator& s = g.disks[i].suballoc;
        if (s.checkStructure(seg.data()) == E_OK) {
          c->sectionsOk++;
        } else {
          c->sectionsBad++;
          int du, df;
          // Only results below -1 count as a damaged index; -1 is an ordinary answer, as the last
          // test in this loop also has it.
          if (s.subAlloc(1 + int(rng() % 32), seg.data(), &du, &df) < -1) c->suballocDamaged++;
          int u, f;
          s.getTotalFreeSpace(seg.data(), &u, &f);
          // Repair comes last in this branch, so the two calls above meet the damaged index and
          // the subAlloc below meets the repaired one.
          s.repairStructure(seg.data());
        }
        int du, df;
        if (s.subAlloc(1 + int(rng() % 32), seg.data(), &du, &df) >= -1) c->suballocOk++;
      }
      // A segment taken is used as the map would, the section of the disk
      // being added too.
      if (damaged) g.place(1, good, DiskInUse);
    }
  }
}

void fuzzFatBitmaps(std::mt19937& rng, int rounds, AllocFuzzCounts* c) {
  for (int round = 0; round < rounds; round++) {
    const int size = 1 + int(rng() % 300);
    const int nWords = FatBitmap::calcNWords(size);
    std::vector<uint32_t> words(static_cast<size_t>(nWords));
    for (uint32_t& w : words) w = rng() % 4 == 0 ? 0 : rng();
    const int avail = rng() % 6 == 0 ? int(rng() % (nWords * 4)) : nWords * 4;
    Errno rc;
    FatBitmap m(size, words.data(), avail, &rc);
    if (rc != E_OK) {
      c->bitmapsShort++;
      continue;
    }
    c->bitmapsOk++;
    FatBit v;
    // Each position has one of four values, so the four counts must add up to size.
    bool fault = m.freq[0] + m.freq[1] + m.freq[2] + m.freq[3] != size;
    // Ranges from -1 to size, one step outside the map at either end: size 10 gives -1 to 10.
    // findNextSlimOrWideBit gets it folded into range, so both -1 and 10 become 0.
    const int start = int(rng() % uint32_t(size + 2)) - 1;
    for (const int r : {m.findOneBit(start), m.findNextSlimOrWideBit(start < 0 ? 0 : start % size, &v),
                        m.findRandomFatBit(FatBit(rng() % 4)),
                        m.findIthFatBit(int(rng() % uint32_t(size)), FatBit(rng() % 4))})
      fault = fault || r < -1 || r >= size;
    if (fault) c->bitmapFaults++;
  }
}

// Builds mostly zero records with a plausible type, length and counts, so that some get past a
// decoder's first tests.
void fuzzRecords(std::mt19937& rng, int rounds, AllocFuzzCounts* c) {
  for (int round = 0; round < rounds; round++) {
    const uint32_t type = 3 + rng() % 16;
    int len = int(rng() % 700);
    if (rng() % 4 == 0) len = int(rng() % 7000);
    std::vector<char> rec(static_cast<size_t>(len));
    for (char& b : rec) b = char(rng() % 3 == 0 ? rng() : 0);
    const bool swap = rng() % 2 != 0;
    // Writes a field in the record's byte order, and only if it fits whole: with len 18, offset 16
    // is skipped because it would end at 20.
    auto put = [&](int off, uint32_t v) {
      if (off + 4 <= len) wr32(&rec[size_t(off)], sw32(v, swap));
    };
    put(0, type);
    // Three times in four the length field is the true length or one or two bytes less; otherwise
    // it is random.
    put(4, rng() % 4 == 0 ? rng() : uint32_t(len - int(rng() % 3)));
    // Counts near the limits, where a record ends.
    const uint32_t counts[] = {0, 1, 2, 127, 128, 129, 576, 577, uint32_t(rng())};
    for (const int off : {16, 20, 28, 32, 80}) put(off, counts[rng() % 9]);
    NodeChar nc;
    nc.swap = swap;
    nc.clusterIndex = int(rng() % 3) - 1;
    nc.osType = int(rng() % 2);
    // Copied before the first import, so that the reply decoder gets the bytes as built, whatever
    // happens to rec.
    std::vector<char> copy = rec;
    if (allocImportRecord(&nc, rec.data(), len) == E_OK)
      c->recordsOk++;
    else
      c->recordsRefused++;
    if (allocImportReply(&nc, type, copy.data(), len) == E_OK)
      c->repliesOk++;
    else
      c->repliesRefused++;
  }
}

// Service 10's answers: a body taken only when it holds the whole record.
void fuzzRecLock(std::mt19937& rng, int rounds, AllocFuzzCounts* c) {
  for (int round = 0; round < rounds; round++) {
    const uint8_t type = uint8_t(rng() % 4);
    const int len = int(rng() % 80);
    std::vector<char> body(static_cast<size_t>(len));
    for (char& b : body) b = char(rng());
    RecLockAnswer a;
    const Errno rc = recLockImport(type, rng() % 2 != 0, len > 0 ? body.data() : nullptr, len, &a);
    const int need = type == RecLockFlock ? RecLockFlockBytes : RecLockRetryBytes;
    // An answer taken from too short a body is counted in neither field, so taken plus refused
    // falling below rounds shows the fault.
    if (rc == E_OK && len >= need)
      c->recLockOk++;
    else if (rc != E_OK)
      c->recLockRefused++;
  }
}

// Service 2 message 18: a body taken only with its count below 4096 and
// its node list inside it.
void fuzzExeTMPhase(std::mt19937& rng, int rounds, AllocFuzzCounts* c) {
  std::unique_ptr<ExeTMPhaseMsg> m(new ExeTMPhaseMsg);
  for (int round = 0; round < rounds; round++) {
    const int len = int(rng() % 64);
    std::vector<char> body(static_cast<size_t>(len));
    for (char& b : body) b = char(rng());
    // Small counts often enough to be taken.
    if (len >= 16 && rng() % 2 == 0) {
      // Stored in host order while swap is drawn later, so the count stays small only without
      // swapping: 1 with its bytes swapped is 16777216, far over the limit.
      const uint32_t n = rng() % 16;
      memcpy(body.data() + 12, &n, 4);
    }
    const bool swap = rng() % 2 != 0;
    const Errno rc = decodeExeTMPhase(len > 0 ? body.data() : nullptr, len, swap, m.get());
    // The limit on n is tested before 4 * m->n, which keeps the product in range. With len 40, up
    // to 6 nodes fit. As with record locks, a wrongly taken body goes uncounted.
    if (rc == E_OK && m->n >= 0 && m->n < ExeTMPhaseMsg::MaxNodes && 16 + 4 * m->n <= len)
      c->tmPhaseOk++;
    else if (rc != E_OK)
      c->tmPhaseRefused++;
  }
}

}  // namespace

// One generator runs through all five routines, so a seed and round count repeat a run. Adding,
// removing or reordering a draw changes the input of everything after it.
AllocFuzzCounts runAllocFuzz(uint32_t seed, int rounds) {
  std::mt19937 rng(seed);
  AllocFuzzCounts c;
  fuzzSegments(rng, rounds, &c);
  fuzzFatBitmaps(rng, rounds, &c);
  fuzzRecords(rng, rounds, &c);
  fuzzRecLock(rng, rounds, &c);
  fuzzExeTMPhase(rng, rounds, &c);
  return c;
}

bool runAllocTest(const char* rest) {
  char what[16] = "", a[256] = "", b[256] = "", d[256] = "";
  // The widths leave room for the terminating null. Words end at white space, so a path cannot
  // contain any. An empty line gives a negative n, which matches no form.
  const int n = sscanf(rest, " %15s %255s %255s %255s", what, a, b, d);
  if (n >= 3 && strcmp(what, "fatbitmap") == 0) {
    const int size = atoi(a);
    // atoi turns a word that is no number into 0, which is refused here; the suballoc form below
    // accepts 0 as a size.
    if (size < 1 || size > (1 << 26)) return false;
    checkFatBitmap(size, b);
    return true;
  }
  if (n >= 4 && strcmp(what, "suballoc") == 0) {
    const bool tree = strcmp(a, "tree") == 0;
    if (!tree && strcmp(a, "lists") != 0) return false;
    const int size = atoi(b);
    if (size < 0 || size > BaseSuballocator::MaxSubSize) return false;
    checkSuballoc(tree ? BaseSuballocator::SummaryTree : BaseSuballocator::RunLists, size, d);
    return true;
  }
  // Three words are refused: a segment number needs a file system name with it.
  if ((n == 2 || n == 4) && strcmp(what, "segment") == 0) {
    checkSegment(a, n == 4 ? atoi(b) : 0, n == 4 ? d : nullptr);
    return true;
  }
  if (n >= 3 && strcmp(what, "fuzz") == 0) {
    const int rounds = atoi(b);
    if (rounds < 1 || rounds > 1000000) return false;
    // Base 0 accepts hexadecimal and octal too: "0x10" is seed 16 and "010" is seed 8.
    const uint32_t seed = uint32_t(strtoul(a, nullptr, 0));
    const AllocFuzzCounts c = runAllocFuzz(seed, rounds);
    dprintf("alloc fuzz seed %u rounds %d\n", seed, rounds);
    dprintf("  segments: valid %lld refused %lld; sections sound %lld damaged %lld\n",
            (long long)c.segOk, (long long)c.segBad, (long long)c.sectionsOk,
            (long long)c.sectionsBad);
    dprintf("  suballocators: answered %lld damaged index %lld\n", (long long)c.suballocOk,
            (long long)c.suballocDamaged);
    dprintf("  fatbitmaps: counted %lld short %lld faults %lld\n", (long long)c.bitmapsOk,
            (long long)c.bitmapsShort, (long long)c.bitmapFaults);
    dprintf("  records: taken %lld refused %lld; replies taken %lld refused %lld\n",
            (long long)c.recordsOk, (long long)c.recordsRefused, (long long)c.repliesOk,
            (long long)c.repliesRefused);
    dprintf("  record-lock answers: taken %lld refused %lld\n", (long long)c.recLockOk,
            (long long)c.recLockRefused);
    dprintf("  token recovery phases: taken %lld refused %lld\n", (long long)c.tmPhaseOk,
            (long long)c.tmPhaseRefused);
    dprintf("  sections of disks being added, damaged: refused %lld taken %lld lengths past the "
            "record %lld\n",
            (long long)c.addedRefused, (long long)c.addedTaken, (long long)c.addedLengthFaults);
    // True means only that the form was understood; faults show in the printed counts alone.
    return true;
  }
  return false;
}
