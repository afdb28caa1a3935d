// The page pool's descriptor primitives: pieces split and joined like a
// buddy allocator. Splitting a piece numbered b gives its lower half b + 1
// and its upper half b + 2; two pieces are buddies when they lie in one
// region, have one size, numbers one apart, and the lower-numbered ends
// where the other begins. Primary pieces are numbered 26 apart, and a 16 MiB
// piece splits at most 12 times, so the numbers of one primary's pieces stay
// within 25 of its own and a neighbour that is no buddy never passes the
// test. Every function here runs with the page allocator's mutex held.

#include <new>

#include "bufmgr/PageAllocator.h"
#include "classes/basic/LogAssert.h"

namespace bufmgr {

namespace {

// Buddy numbers run 1 to 255, wrapping from 255 to 1.
uint8_t bnumPlus(uint8_t b, int k) {
  int v = b + k;  // k is at most 26: one wrap at most
  if (v > 255) v -= 255;
  return uint8_t(v);
}
uint8_t bnumMinus1(uint8_t b) { return b == 1 ? 255 : uint8_t(b - 1); }

}  // namespace

cxiMemoryDesc_t* PageAllocator::nextSibling(cxiMemoryDesc_t* d) const {
  cxiMemoryDesc_t* n = descOfSiblingLink(d->siblingLink.next);
  return n == firstSibling || n == d ? nullptr : n;
}

cxiMemoryDesc_t* PageAllocator::prevSibling(cxiMemoryDesc_t* d) const {
  return d == firstSibling ? nullptr : descOfSiblingLink(d->siblingLink.prev);
}

bool PageAllocator::isBuddy(const cxiMemoryDesc_t* a, const cxiMemoryDesc_t* b) {
  if (a->vindex != b->vindex || a->kBytes != b->kBytes) return false;
  const cxiMemoryDesc_t* lo = a->bnum < b->bnum ? a : b;
  const cxiMemoryDesc_t* hi = lo == a ? b : a;
  return hi->bnum - lo->bnum == 1 && uint64_t(lo->segOffset) + lo->bytes() == hi->segOffset;
}

cxiMemoryDesc_t* PageAllocator::getInactiveDesc(int c, unsigned noSteal) {
  DLink_t* family = noSteal ? noStealDesc : inactive;
  int k = c;
  while (k < NumSizeClasses && family[k].isEmpty()) k++;
  if (k >= NumSizeClasses) return nullptr;
  // Lists are filled at the head: the oldest free piece goes first.
  cxiMemoryDesc_t* d = descOfListLink(family[k].prev);
  d->listLink.remove();
  if (k > c) splitDownM(d, k, c, family);
  return d;
}

// The halvings of splitDesc from class k down to c in one pass: each upper
// half to the head of its class's list, d and each new piece written once.
void PageAllocator::splitDownM(cxiMemoryDesc_t* d, int k, int c, DLink_t* family) {
  const uint8_t b = d->bnum;
  for (int j = k - 1, i = 1; j >= c; j--, i++) {
    void* descP = descMemoryM();
    LOGASSERT(descP != NULL);
    // The lower half of the i-th cut is b + i, its upper half b + i + 1.
    auto* u = new (descP) cxiMemoryDesc_t{d->vindex, bnumPlus(b, i + 1), uint16_t(classBytes(j) / 1024),
                                          d->segOffset + uint32_t(classBytes(j)), nullptr, {}, {}};
    u->siblingLink.insertAfter(&d->siblingLink);
    u->listLink.pushHead(&family[j]);
  }
  d->kBytes = uint16_t(classBytes(c) / 1024);
  d->bnum = bnumPlus(b, k - c);
}

cxiMemoryDesc_t* PageAllocator::putInactiveDesc(cxiMemoryDesc_t* d, unsigned noSteal) {
  // Only neighbours that lie on a list are joined: one a buffer owns, or
  // that another operation holds off-list, never is.
  for (;;) {
    cxiMemoryDesc_t* n = nextSibling(d);
    if (n != nullptr && n->listLink.onList() && isBuddy(d, n)) {
      n->listLink.remove();
      d = joinDesc(d, n);
      continue;
    }
    cxiMemoryDesc_t* p = prevSibling(d);
    if (p == nullptr || !p->listLink.onList() || !isBuddy(d, p)) break;
    p->listLink.remove();
    d = joinDesc(d, p);
  }
  d->owner = nullptr;
  DLink_t* family = noSteal ? noStealDesc : inactive;
  d->listLink.pushHead(&family[d->sizeClass()]);
  return d;
}

cxiMemoryDesc_t* PageAllocator::splitDesc(cxiMemoryDesc_t* d, int halfBytes, unsigned link) {
  cxiMemoryDesc_t* descP = allocDescM();
  LOGASSERT(descP != NULL);
  descP->vindex = d->vindex;
  descP->kBytes = uint16_t(halfBytes / 1024);
  descP->segOffset = d->segOffset + uint32_t(halfBytes);
  descP->owner = nullptr;
  descP->listLink.init();
  d->kBytes = descP->kBytes;
  const uint8_t b = d->bnum;
  d->bnum = bnumPlus(b, 1);
  descP->bnum = bnumPlus(b, 2);
  descP->siblingLink.insertAfter(&d->siblingLink);
  if (link && d->listLink.onList()) descP->listLink.insertAfter(&d->listLink);
  return descP;
}

cxiMemoryDesc_t* PageAllocator::joinDesc(cxiMemoryDesc_t* a, cxiMemoryDesc_t* b) {
  // JoinMemoryDesc: the lower of the two stays.
  cxiMemoryDesc_t* keep = nullptr;
  if (uint64_t(a->segOffset) + a->bytes() == b->segOffset)
    keep = a;
  else if (uint64_t(b->segOffset) + b->bytes() == a->segOffset)
    keep = b;
  LOGASSERT(keep != nullptr);
  cxiMemoryDesc_t* gone = keep == a ? b : a;
  keep->kBytes = uint16_t(keep->kBytes + gone->kBytes);
  keep->bnum = bnumMinus1(keep->bnum);
  freeDesc(gone);
  return keep;
}

void PageAllocator::freeDesc(cxiMemoryDesc_t* d) {
  if (d->listLink.onList()) d->listLink.remove();
  if (firstSibling == d)
    firstSibling = d->siblingLink.next == &d->siblingLink ? nullptr : descOfSiblingLink(d->siblingLink.next);
  d->siblingLink.remove();
  freeDescMemoryM(d);
}

inline void* PageAllocator::descMemoryM() {
  if (nSpareDescs > 0) return spareDescs[--nSpareDescs];
  void* p = nullptr;
  return descSubpool.spAllocE(&p) == E_OK ? p : nullptr;
}

cxiMemoryDesc_t* PageAllocator::allocDescM() {
  void* p = descMemoryM();
  if (p == nullptr) return nullptr;
  auto* d = new (p) cxiMemoryDesc_t{};
  d->listLink.init();
  d->siblingLink.init();
  return d;
}

void PageAllocator::freeDescMemoryM(cxiMemoryDesc_t* d) {
  if (nSpareDescs < SpareMax) {
    d->owner = nullptr;
    spareDescs[nSpareDescs++] = d;
    return;
  }
  descSubpool.spFree(d);
}

Buffer* PageAllocator::allocHeaderM() {
  void* p = nullptr;
  if (nSpareHeaders > 0)
    p = spareHeaders[--nSpareHeaders];
  else if (bufferSubpool.spAllocE(&p) != E_OK)
    return nullptr;
  Buffer* b = new (p) Buffer;
  b->init(1);
  return b;
}

void PageAllocator::freeHeaderMemoryM(Buffer* b) {
  if (nSpareHeaders < SpareMax) {
    spareHeaders[nSpareHeaders++] = b;
    return;
  }
  bufferSubpool.spFree(b);
}

void PageAllocator::cxiPutUnuseableDesc(cxiMemoryDesc_t* d) {
  d->owner = nullptr;
  d->listLink.pushHead(&outside);
}

}  // namespace bufmgr
