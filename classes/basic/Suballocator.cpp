/*
 * Hands out runs of 1 to 32 adjacent subblocks from chunks of 32, with one free mask per chunk: a
 * set bit is free and the highest bit is subblock 0. Beside the masks lies an index of longest
 * free runs, either a binary tree of bitmaps or one linked list per run length. The base object
 * holds only the geometry; masks and index live in an area passed to each call, which reinit fills
 * before first use. A mask change must be followed by an index update. Nothing here locks, so
 * callers keep changes to one area apart.
 */
#include "classes/basic/Suballocator.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "classes/basic/BitUtil.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/DumpOutput.h"
#include "classes/basic/RandomInteger.h"

namespace {

constexpr int StackOrderChunks = 1024;

// The mask of n subblocks (1..32) from subblock k of a chunk.
uint32_t runMask(int n, int k) { return (0xFFFFFFFFu << (32 - n)) >> k; }

// The longest free run of a mask; a wholly free chunk, the common case of
// an index walk, without the count.
int longestRun(uint32_t m) { return m == 0xFFFFFFFFu ? 32 : MaxConsecutiveOneBits(m); }

// Bit L - 1 for a longest run L; 0 for none.
uint32_t runBit(int run) { return run == 0 ? 0 : 1u << (run - 1); }

// Field accessors of the two layouts, from the suballocator's data.
struct Lists {
  // The list heads come first, indexed by longest run, then eight bytes per chunk: the mask at 0,
  // the next link at 4 and the previous link at 6. Fields are big-endian whatever the host.
  SuballocData* d;
  uint16_t head(int l) const { return getBE16(d + 2 * l); }
  void setHead(int l, uint16_t c) const { putBE16(d + 2 * l, c); }
  uint8_t* entry(int c) const { return d + BaseSuballocator::RunListHeadBytes + 8 * c; }
  uint32_t mask(int c) const { return getBE32(entry(c)); }
  void setMask(int c, uint32_t m) const { putBE32(entry(c), m); }
  uint16_t next(int c) const { return getBE16(entry(c) + 4); }
  void setNext(int c, uint16_t n) const { putBE16(entry(c) + 4, n); }
  uint16_t prev(int c) const { return getBE16(entry(c) + 6); }
  void setPrev(int c, uint16_t p) const { putBE16(entry(c) + 6, p); }
};

}  // namespace

void BaseSuballocator::subInit(int size, uint32_t kind, int offset) {
  memset(this, 0, sizeof *this);
  subSize = size;
  type = kind;
  dataOffset = offset;
  // A size out of range leaves nChunks at 0 from the memset, and subAlloc then refuses each
  // request.
  if (size < 0 || size > MaxSubSize) return;
  nChunks = (size + 31) / 32;
  if (type != SummaryTree || nChunks == 0) return;
  // A single chunk still gets one summary row, because the index code relies on a row above the
  // masks. For 5 chunks nRows is 3, the row lengths from the root down are 1, 2, 3 and 5, and the
  // offsets are 0, 1, 3 and 6.
  nRows = nChunks == 1 ? 1 : 32 - CNTLZ32(unsigned(nChunks - 1));
  rowLen[nRows] = nChunks;
  for (int r = nRows; r > 0; r--) rowLen[r - 1] = (rowLen[r] + 1) / 2;
  for (int r = 0; r < nRows; r++) rowOff[r + 1] = rowOff[r] + rowLen[r];
}

int BaseSuballocator::areaBytes() const {
  // The masks follow the summary rows as row nRows. Five chunks take 8 + 4 * (6 + 5) = 52 bytes.
  if (type == SummaryTree) return 8 + 4 * (rowOff[nRows] + nChunks);
  return RunListHeadBytes + RunListChunkBytes * nChunks;
}

// Chunk masks and summary nodes. Tree node i of row r:
#define NODE(r, i) (area + dataOffset + 8 + 4 * (rowOff[r] + (i)))
// The cast lets the const methods share the accessors; they must then use the getters only.
#define LISTS Lists{const_cast<SuballocData*>(area) + dataOffset}

uint32_t BaseSuballocator::getStatus(int chunk, const SuballocData* area) const {
  // A chunk out of range reads as fully used, so no caller finds room in it.
  if (chunk < 0 || chunk >= nChunks) return 0;
  if (type == SummaryTree) return getBE32(NODE(nRows, chunk));
  return LISTS.mask(chunk);
}

void BaseSuballocator::setStatus(int chunk, uint32_t mask, SuballocData* area) const {
  if (chunk < 0 || chunk >= nChunks) return;
  // Taken before the mask is overwritten: the list layout needs the old run to know which list the
  // chunk leaves.
  const int oldRun = longestRun(getStatus(chunk, area));
  if (type == SummaryTree)
    putBE32(NODE(nRows, chunk), mask);
  else
    LISTS.setMask(chunk, mask);
  const int newRun = longestRun(mask);
  // The index depends on the longest run alone, so a change that keeps it needs no update.
  if (newRun != oldRun) updateIndex(chunk, oldRun, newRun, area);
}

// The value a summary node must hold, from the row below it.
uint32_t BaseSuballocator::treeNodeValue(int row, int i, const SuballocData* area) const {
  uint32_t m = 0;
  for (int k = 2 * i; k <= 2 * i + 1 && k < rowLen[row + 1]; k++) {
    const uint32_t x = getBE32(NODE(row + 1, k));
    // The lowest summary row sits above raw masks, which must first become run bits. Higher rows
    // just combine the bitmaps below them.
    m |= row + 1 == nRows ? runBit(MaxConsecutiveOneBits(x)) : x;
  }
  return m;
}

void BaseSuballocator::updateIndex(int c, int oldRun, int newRun, SuballocData* area) const {
  if (c < 0 || c >= nChunks) return;
  if (type == SummaryTree) {
    uint32_t m = runBit(newRun);
    const int sib = c ^ 1;
    // The sibling's run is worked out from its mask, as masks hold subblocks and not run bits. An
    // odd chunk count leaves the last chunk without a sibling.
    if (sib < nChunks) m |= runBit(longestRun(getBE32(NODE(nRows, sib))));
    int i = c / 2;
    putBE32(NODE(nRows - 1, i), m);
    // m always holds the complete value of node i in row r, so each parent needs just the other
    // child added. For chunk 4 of 5 the path is node 2, node 1, then the root, and only node 1 has
    // a sibling.
    for (int r = nRows - 1; r > 0; r--) {
      if ((i ^ 1) < rowLen[r]) m |= getBE32(NODE(r, i ^ 1));
      i /= 2;
      putBE32(NODE(r - 1, i), m);
    }
    return;
  }
  const Lists l{area + dataOffset};
  const uint16_t nx = l.next(c), pv = l.prev(c);
  // Links at or past nChunks count as no neighbour, which relies on NoChunk lying outside the
  // chunk numbers.
  if (nx < nChunks) l.setPrev(nx, pv);
  if (pv < nChunks)
    l.setNext(pv, nx);
  else if (oldRun >= 0 && oldRun <= 32)
    l.setHead(oldRun, nx);
  // A run outside 0..32 means no list: as newRun it only unlinks the chunk, as oldRun it leaves
  // the heads alone.
  if (newRun < 0 || newRun > 32) return;
  // Read after the unlinking, which may have changed this head. The chunk goes to the front, so it
  // is the first that listAlloc takes from this list.
  const uint16_t h = l.head(newRun);
  if (h < nChunks) l.setPrev(h, uint16_t(c));
  l.setNext(c, h);
  l.setPrev(c, NoChunk);
  l.setHead(newRun, uint16_t(c));
}

int BaseSuballocator::subAlloc(int n, SuballocData* area, int* unfragDelta, int* fragDelta) const {
  *unfragDelta = *fragDelta = 0;
  // A run never crosses a chunk, hence the limit of 32. The result is a subblock number, or -1 for
  // no room or a bad n; lower values mean that index and masks disagree, and are returned before
  // anything is written.
  if (n < 1 || n > 32 || nChunks == 0) return -1;
  return type == SummaryTree ? treeAlloc(n, area, unfragDelta, fragDelta)
                             : listAlloc(n, area, unfragDelta, fragDelta);
}

namespace {

// Takes the first run of n from subblock 0 of a chunk mask that has one.
int takeRun(uint32_t* mask, int n) {
  const uint32_t scan = ConsecutiveBitScan(*mask, n);
  if (scan == 0) return -1;
  // The highest set bit of the scan is the lowest-numbered start. For mask 0x0F0000F0 and n = 3, k
  // is 4 and 0x010000F0 remains.
  const int k = CNTLZ32(scan);
  *mask &= ~runMask(n, k);
  return k;
}

void allocDeltas(uint32_t before, int n, int* unfragDelta, int* fragDelta) {
  // Unfragmented space counts subblocks of wholly free chunks, fragmented space the free ones
  // elsewhere. Taking 8 from a wholly free chunk gives -32 and +24, a net loss of 8.
  if (before == 0xFFFFFFFFu) {
    *unfragDelta = -32;
    *fragDelta = 32 - n;
  } else {
    *unfragDelta = 0;
    *fragDelta = -n;
  }
}

}  // namespace

int BaseSuballocator::treeAlloc(int n, SuballocData* area, int* unfragDelta, int* fragDelta) const {
  // Drops the run lengths below n; the lowest bit left is the shortest run that will do, which
  // spares the long ones. With root 0x80000010 and n = 3 that bit is 0x10, so target is 5.
  const uint32_t fits = getBE32(NODE(0, 0)) & (0xFFFFFFFFu << (n - 1));
  if (fits == 0) return -1;
  const int target = 32 - CNTLZ32(fits & -fits);
  // The left child always exists (each row is half the one below, rounded
  // up); the right one may not. The way down is taken without branches.
  const uint32_t targetBit = runBit(target);
  int i = 0;
  for (int r = 1; r < nRows; r++) {
    // A node with the target bit has a child with it, so a left child without it sends the walk
    // right. Landing past the row's end means the parent's bit was stale.
    i = 2 * i + ((getBE32(NODE(r, 2 * i)) & targetBit) == 0);
    if (i >= rowLen[r]) return -4;
  }
  const int left = 2 * i, right = left + 1;
  if (left >= nChunks) return -3;
  int c = left;
  uint32_t before = getBE32(NODE(nRows, left));
  int beforeRun = longestRun(before);
  // This last step asks for a run of n, not for the exact target, so the left chunk is taken
  // whenever it fits, even with a longer run than its sibling.
  if (beforeRun < n) {
    if (right >= nChunks) return -4;
    before = getBE32(NODE(nRows, right));
    beforeRun = longestRun(before);
    if (beforeRun < n) return -5;
    c = right;
  }
  uint32_t mask = before;
  const int k = takeRun(&mask, n);
  if (k < 0) return -3;
  putBE32(NODE(nRows, c), mask);
  // beforeRun is already known, so the index is updated directly instead of through setStatus,
  // which would read the mask again.
  updateIndex(c, beforeRun, longestRun(mask), area);
  allocDeltas(before, n, unfragDelta, fragDelta);
  return c * 32 + k;
}

int BaseSuballocator::listAlloc(int n, SuballocData* area, int* unfragDelta, int* fragDelta) const {
  const Lists l{area + dataOffset};
  // Starts at the list of exact fits and moves to longer runs, so a wholly free chunk is broken
  // only when no other list serves.
  int list = n;
  while (list <= 32 && l.head(list) == NoChunk) list++;
  if (list > 32) return -1;
  const int c = l.head(list);
  if (c >= nChunks) return -2;
  const uint32_t before = l.mask(c);
  uint32_t mask = before;
  const int k = takeRun(&mask, n);
  if (k < 0) return -3;
  const int newRun = longestRun(mask);
  // A chunk with two runs of 8 keeps a longest run of 8 after losing one of them, and so stays on
  // its list.
  if (newRun != list) {
    // The links that the move follows, checked before any is written.
    const uint16_t nx = l.next(c), h = l.head(newRun);
    if (nx != NoChunk && nx >= nChunks) return -4;
    // The chunk is about to leave its list for another; if it already headed the new one, linking
    // it there would make it its own neighbour.
    if (h != NoChunk && (h >= nChunks || (h == c))) return -5;
    l.setMask(c, mask);
    updateIndex(c, list, newRun, area);
  } else {
    l.setMask(c, mask);
  }
  allocDeltas(before, n, unfragDelta, fragDelta);
  return c * 32 + k;
}

Errno BaseSuballocator::subDealloc(int first, int n, SuballocData* area, int* unfragDelta,
                                   int* fragDelta) const {
  *unfragDelta = *fragDelta = 0;
  // The 64-bit sum keeps a large first from overflowing, and the int sum is reached only once the
  // range is known to fit. The range must lie in one chunk, as an allocated run does.
  if (first < 0 || n < 1 || int64_t(first) + n - 1 >= subSize || first / 32 != (first + n - 1) / 32)
    return E_INVAL;
  const int c = first / 32;
  const uint32_t run = runMask(n, first % 32);
  const uint32_t before = getStatus(c, area);
  // One subblock already free refuses the whole call before anything is changed.
  if (before & run) return E_BUSY;
  const uint32_t after = before | run;
  setStatus(c, after, area);
  // The chunk's other 32 - n subblocks were counted as fragmented and now move over: freeing the
  // last 8 gives +32 and -24.
  if (after == 0xFFFFFFFFu) {
    *unfragDelta = 32;
    *fragDelta = n - 32;
  } else {
    *fragDelta = n;
  }
  return E_OK;
}

Errno BaseSuballocator::markRange(int first, int n, SuballocData* area, MarkKind kind,
                                  bool allowTail, int* unfragDelta, int* fragDelta) const {
  // allowTail admits the bits of the last chunk past subSize, which reinit must mark used.
  const int64_t limit = allowTail ? int64_t(nChunks) * 32 : subSize;
  if (first < 0 || n < 1 || int64_t(first) + n - 1 >= limit) return E_INVAL;
  Errno rc = E_OK;
  int du = 0, df = 0;
  for (int s = first, left = n; left > 0;) {
    // Cuts the range at chunk borders: first = 30 and n = 40 give pieces of 2, 32 and 6.
    const int k = s % 32, piece = left < 32 - k ? left : 32 - k;
    const int c = s / 32;
    const uint32_t run = runMask(piece, k);
    const uint32_t before = getStatus(c, area);
    uint32_t after;
    if (kind == MarkUsed) {
      // A conflict is reported but does not stop the loop, so on E_BUSY the whole range still ends
      // up in the state asked for.
      if ((before & run) != run) rc = E_BUSY;
      after = before & ~run;
      if (before == 0xFFFFFFFFu) {
        du -= 32;
        df += 32 - piece;
      } else {
        df -= piece;
      }
    } else {
      if (before & run) rc = E_BUSY;
      after = before | run;
    }
    setStatus(c, after, area);
    s += piece;
    left -= piece;
  }
  // Callers that keep no totals pass null. Freeing leaves both deltas at zero.
  if (unfragDelta != nullptr) *unfragDelta = du;
  if (fragDelta != nullptr) *fragDelta = df;
  return rc;
}

Errno BaseSuballocator::markInUse(int first, int n, SuballocData* area, int* unfragDelta,
                                  int* fragDelta) const {
  return markRange(first, n, area, MarkUsed, false, unfragDelta, fragDelta);
}

Errno BaseSuballocator::markFree(int first, int n, SuballocData* area) const {
  return markRange(first, n, area, MarkFreeBits, false, nullptr, nullptr);
}

int BaseSuballocator::allocHere(int first, int n, SuballocData* area, defragAllocResults* res,
                                int* unfragDelta, int* fragDelta) const {
  *unfragDelta = *fragDelta = 0;
  if (first < 0 || first >= subSize || n < 1 || n > 32) {
    res->outcome = defragAllocResults::NoRoom;
    res->chunkStatus = 0;
    return -1;
  }
  const int c = first / 32, k0 = first % 32;
  const uint32_t before = getStatus(c, area);
  // Looks only in the chunk of first and never before it. If fewer than n subblocks remain there,
  // the loop does not run and the outcome is NoRoom.
  for (int k = k0; k <= 32 - n; k++) {
    const uint32_t run = runMask(n, k);
    if ((before & run) != run) continue;
    const uint32_t after = before & ~run;
    setStatus(c, after, area);
    res->outcome = k == k0 ? defragAllocResults::AtPlace : defragAllocResults::Later;
    res->chunkStatus = after;
    res->subblockNo = c * 32 + k;
    res->offsetInChunk = k;
    allocDeltas(before, n, unfragDelta, fragDelta);
    return c * 32 + k;
  }
  res->outcome = defragAllocResults::NoRoom;
  // The chunk's real mask goes back with the refusal, whereas bad arguments report 0. In both
  // cases subblockNo and offsetInChunk are left as they were.
  res->chunkStatus = before;
  return -1;
}

// Sets bit to 1 for a free subblock and 0 for a used one; subblock 33 is bit 30 of chunk 1.
Errno BaseSuballocator::testSubblock(int s, const SuballocData* area, int* bit) const {
  if (s < 0 || s >= subSize) return E_INVAL;
  *bit = (getStatus(s / 32, area) >> (31 - s % 32)) & 1;
  return E_OK;
}

Errno BaseSuballocator::reinit(bool randomize, SuballocData* area) const {
  if (type == SummaryTree) {
    uint8_t* d = area + dataOffset;
    putBE32(d, uint32_t(nChunks));
    putBE32(d + 4, 0);
    // The top bit stands for a run of 32, the right value for each node while all chunks are
    // wholly free.
    for (int r = 0; r < nRows; r++)
      for (int i = 0; i < rowLen[r]; i++) putBE32(NODE(r, i), 0x80000000u);
    for (int c = 0; c < nChunks; c++) putBE32(NODE(nRows, c), 0xFFFFFFFFu);
  } else {
    uint16_t stackOrder[StackOrderChunks];
    int stackDraws[StackOrderChunks];
    uint16_t* order = stackOrder;
    int* draws = stackDraws;
    // Larger areas need heap arrays. Both are obtained before the area is touched, so E_NOMEM
    // leaves it unchanged.
    if (nChunks > StackOrderChunks) {
      order = new (std::nothrow) uint16_t[nChunks];
      draws = randomize ? new (std::nothrow) int[nChunks] : nullptr;
      if (order == nullptr || (randomize && draws == nullptr)) {
        delete[] order;
        delete[] draws;
        return E_NOMEM;
      }
    }
    for (int c = 0; c < nChunks; c++) order[c] = uint16_t(c);
    if (randomize && nChunks > 0) {
      RandomInteger::allocBatch(nChunks, draws);
      for (int i = 0; i < nChunks; i++) {
        // A shuffle that swaps each place with itself or a later one. The unsigned remainder keeps
        // j between i and nChunks - 1 for any draw.
        const int j = i + int(uint32_t(draws[i]) % uint32_t(nChunks - i));
        const uint16_t t = order[i];
        order[i] = order[j];
        order[j] = t;
      }
    }
    const Lists l{area + dataOffset};
    for (int h = 0; h < RunListHeads; h++) l.setHead(h, NoChunk);
    // Chains the chunks in the chosen order, which is the order in which listAlloc will first
    // break them.
    for (int p = 0; p < nChunks; p++) {
      const int c = order[p];
      l.setMask(c, 0xFFFFFFFFu);
      l.setNext(c, p + 1 < nChunks ? order[p + 1] : NoChunk);
      l.setPrev(c, p > 0 ? order[p - 1] : NoChunk);
    }
    if (nChunks > 0) l.setHead(32, order[0]);
    if (order != stackOrder) delete[] order;
    if (draws != stackDraws) delete[] draws;
  }
  // Keeps the bits past the size from being handed out. It must come last, since markRange goes
  // through the index just built. Size 100 has 4 chunks: 28 subblocks from 100 on are marked,
  // leaving 0xF0000000 in the last.
  if (subSize < nChunks * 32)
    markRange(subSize, nChunks * 32 - subSize, area, MarkUsed, true, nullptr, nullptr);
  return E_OK;
}

namespace {

// Walks one run list, stopping at the end, at a link to the chunk itself, at
// a chunk out of range, or after nChunks chunks; f(chunk) for each.
template <typename F>
void walkList(const Lists& l, int list, int nChunks, F f) {
  int c = l.head(list);
  for (int seen = 0; c < nChunks && seen < nChunks; seen++) {
    f(c);
    const int nx = l.next(c);
    if (nx == c) break;
    c = nx;
  }
}

}  // namespace

void BaseSuballocator::getTotalFreeSpace(const SuballocData* area, int* unfrag, int* frag) const {
  int u = 0, f = 0;
  if (type == SummaryTree) {
    // A root of zero means no chunk has a free subblock, so the masks need not be read.
    if (nChunks > 0 && getBE32(NODE(0, 0)) != 0) {
      for (int c = 0; c < nChunks; c++) {
        const uint32_t m = getBE32(NODE(nRows, c));
        if (m == 0xFFFFFFFFu)
          u += 32;
        else
          f += NumberOfOneBits(m);
      }
    }
  } else {
    const Lists l = LISTS;
    walkList(l, 32, nChunks, [&](int) { u += 32; });
    // List 0 is left out, as its chunks have nothing free.
    for (int list = 1; list < 32; list++)
      walkList(l, list, nChunks, [&](int c) { f += NumberOfOneBits(l.mask(c)); });
  }
  *unfrag = u;
  *frag = f;
}

int BaseSuballocator::getTotalUnfragmentedSpace(const SuballocData* area) const {
  int u, f;
  getTotalFreeSpace(area, &u, &f);
  return u;
}

int BaseSuballocator::getTotalFragmentedSpace(const SuballocData* area) const {
  int u, f;
  getTotalFreeSpace(area, &u, &f);
  return f;
}

int BaseSuballocator::nmostFree(int n, const SuballocData* area, uint16_t* chunks,
                                uint32_t* masks) const {
  int got = 0;
  // Goes from the longest run down, so the results come out in that order. Wholly free chunks,
  // with a run of 32, are not reported.
  for (int run = 31; run >= 1 && got < n; run--) {
    auto take = [&](int c, uint32_t m) {
      // walkList has no early exit, so once the arrays are full the remaining chunks are ignored
      // here.
      if (got >= n) return;
      chunks[got] = uint16_t(c);
      masks[got] = m;
      got++;
    };
    if (type == SummaryTree) {
      if (nChunks == 0 || (getBE32(NODE(0, 0)) & runBit(run)) == 0) continue;
      for (int c = 0; c < nChunks && got < n; c++) {
        if ((getBE32(NODE(nRows - 1, c / 2)) & runBit(run)) == 0) {
          // The parent covers both chunks of the pair; setting the low bit lets the loop's
          // increment step past the second.
          c |= 1;
          continue;
        }
        const uint32_t m = getBE32(NODE(nRows, c));
        if (MaxConsecutiveOneBits(m) == run) take(c, m);
      }
    } else {
      const Lists l = LISTS;
      walkList(l, run, nChunks, [&](int c) {
        const uint32_t m = l.mask(c);
        if (MaxConsecutiveOneBits(m) == run) take(c, m);
      });
    }
  }
  return got;
}

Errno BaseSuballocator::checkStructure(const SuballocData* area) const {
  if (type == SummaryTree) {
    // Each node is compared with what the row below yields, so agreement in all rows ties the root
    // to the masks.
    for (int r = nRows - 1; r >= 0; r--)
      for (int i = 0; i < rowLen[r]; i++)
        if (getBE32(NODE(r, i)) != treeNodeValue(r, i, area)) return E_INVAL;
    return E_OK;
  }
  const Lists l = LISTS;
  int visited = 0;
  for (int list = 0; list <= 32; list++) {
    int before = NoChunk;
    for (int c = l.head(list); c != NoChunk; c = l.next(c)) {
      // The count also ends a walk whose links form a loop.
      if (c >= nChunks || visited >= nChunks) return E_INVAL;
      if (MaxConsecutiveOneBits(l.mask(c)) != list || l.prev(c) != before) return E_INVAL;
      visited++;
      before = c;
    }
  }
  // A chunk missing from its list leaves no broken link, only a short count.
  return visited == nChunks ? E_OK : E_INVAL;
}

// Takes the masks as the truth and rebuilds just the index from them.
void BaseSuballocator::repairStructure(SuballocData* area) const {
  if (type == SummaryTree) {
    // Bottom row first, because each row is computed from the one below it.
    for (int r = nRows - 1; r >= 0; r--)
      for (int i = 0; i < rowLen[r]; i++) putBE32(NODE(r, i), treeNodeValue(r, i, area));
    return;
  }
  const Lists l = LISTS;
  for (int h = 0; h < RunListHeads; h++) l.setHead(h, NoChunk);
  // Each chunk is put at the front in ascending order, so a list ends up with its highest chunk
  // first.
  for (int c = 0; c < nChunks; c++) {
    const int run = MaxConsecutiveOneBits(l.mask(c));
    const uint16_t h = l.head(run);
    if (h != NoChunk) l.setPrev(h, uint16_t(c));
    l.setNext(c, h);
    l.setPrev(c, NoChunk);
    l.setHead(run, uint16_t(c));
  }
}

void BaseSuballocator::display(const SuballocData* area, int target, bool allChunks) const {
  const uint8_t* d = area + dataOffset;
  dcprintf(target, "    suballocator 0x%lX type %d size %d subblocks in %d chunks\n",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), type, subSize, nChunks);
  if (subSize < 1) return;
  const uintptr_t data = reinterpret_cast<uintptr_t>(d);
  const uintptr_t chunkP = type == SummaryTree ? uintptr_t(NODE(nRows, 0))
                                               : data + RunListHeadBytes;
  dcprintf(target, "    dataPtr 0x%lX chunkListHeadP 0x%lX chunkP 0x%lX\n",
           static_cast<unsigned long>(data),
           static_cast<unsigned long>(type == SummaryTree ? 0 : data),
           static_cast<unsigned long>(chunkP));
  int u, f;
  getTotalFreeSpace(area, &u, &f);
  dcprintf(target, "    totalUnfragmentedSpace %d, totalFragmentedSpace %d\n", u, f);
  if (type == SummaryTree) {
    dcprintf(target, "  index  -status- lmax ");
    for (int r = nRows - 1; r >= 0; r--) dcprintf(target, " L%X%6d", r, rowLen[r]);
    dcprintf(target, "\n");
    for (int c = 0; c < nChunks; c++) {
      const uint32_t m = getBE32(NODE(nRows, c));
      if (m == 0 && !allChunks) continue;
      dcprintf(target, "  %5d: %08x [%2d] ", c, m, MaxConsecutiveOneBits(m));
      // A summary node is printed beside the first chunk it covers: chunk 0 shows a node of each
      // row, chunk 4 those spanning 2 and 4 chunks, and odd chunks none.
      if (c % 2 == 0)
        for (int r = nRows - 1, span = 2; r >= 0; r--, span *= 2)
          if (c % span == 0) dcprintf(target, " %08x", getBE32(NODE(r, c / span)));
      dcprintf(target, "\n");
    }
    return;
  }
  const Lists l = LISTS;
  for (int list = 0; list <= 32; list++) {
    if (l.head(list) == NoChunk) continue;
    int count = 0, bad = -1;
    for (int c = l.head(list), seen = 0; c != NoChunk; seen++) {
      // Unlike walkList, this loop remembers the link that stopped it, so that a damaged list is
      // reported after its count.
      if (c >= nChunks || seen >= nChunks) {
        bad = c;
        break;
      }
      count++;
      if (list > 0 && list < 32) {
        if (count == 1) dcprintf(target, "      chunks with max of %2d adjacent free subblocks:\n", list);
        char bits[33];
        const uint32_t m = l.mask(c);
        for (int k = 0; k < 32; k++) bits[k] = (m >> (31 - k)) & 1 ? '1' : '0';
        bits[32] = '\0';
        dcprintf(target, "        block %4d status: %s\n", c, bits);
      }
      const int nx = l.next(c);
      if (nx == c) break;
      c = nx;
    }
    if (list == 0 || list == 32)
      dcprintf(target, "      chunks with max of %2d adjacent free subblocks:\n        %d blocks\n",
               list, count);
    if (bad >= 0)
      dcprintf(target, "Invalid pointer %d for chunk with max of %2d adjacent free subblocks\n", bad,
               list);
  }
}

// Prints only the object's own geometry and reads no area, so it needs none.
void BaseSuballocator::displayFixed(int target) const {
  dcprintf(target, "             suballocator 0x%lX type %d subSize %d dataOffset %d\n",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), type, subSize,
           dataOffset);
  if (type != SummaryTree) return;
  dcprintf(target, "               nRows %d len/off:", nRows);
  for (int r = 0; r < nRows; r++) dcprintf(target, " %d/%d", rowLen[r], rowOff[r]);
  dcprintf(target, "\n");
}

Suballocator::Suballocator(int size, uint32_t kind, SuballocData* area)
    : ownsData(0), areaP(area) {
  subInit(size, kind, 0);
  // A caller's area is taken as it stands: it may already hold state, and a fresh one still needs
  // reinit.
  if (area != nullptr) return;
  areaP = new (std::nothrow) SuballocData[RunListHeadBytes + RunListChunkBytes * nChunks];
  if (areaP == nullptr) return;
  // Set only after the allocation succeeded, so the destructor frees nothing that the caller
  // supplied.
  ownsData = 1;
  reinit(false, areaP);
}

Suballocator::~Suballocator() {
  if (ownsData) delete[] areaP;
  areaP = nullptr;
}

Suballocator* Suballocator::newSuballocator(int size, uint32_t kind, SuballocData* area) {
  if (size < 0 || size > MaxSubSize) return nullptr;
  Suballocator* s = new (std::nothrow) Suballocator(size, kind, area);
  // The constructor cannot return an error; a null areaP is its sign that memory ran out.
  if (s != nullptr && s->areaP == nullptr) {
    delete s;
    s = nullptr;
  }
  return s;
}
