/*
 * Converts segment-ownership message records between byte orders in place and checks two kinds of
 * message body before their counts are used. The cnv functions swap unconditionally, so a caller
 * runs them once, and only when the sender's order differs. Both import functions convert the
 * header first, then compare the length its counts call for with the length received.
 */
#include "fs/allocmgr/AlmMsgs.h"

#include <cstring>
#include <utility>

#include "classes/basic/ByteOrder.h"

namespace {

void swapWords(uint32_t* w, int n) {
  for (int i = 0; i < n; i++) swapInPlace(w[i]);
}

}  // namespace

void cnvimodified_segs(imodified_segs* p) {
  swapInPlace(p->segNo);
  swapInPlace(p->regNo);
}

void cnvsent_iclient_info(sent_iclient_info* p) {
  cnvimodified_segs(&p->seg);
  swapInPlace(p->freeInodes);
  swapInPlace(p->seconds);
  swapInPlace(p->nanoseconds);
}

void cnvfreeInfoPerDisk(freeInfoPerDisk* p) {
  swapInPlace(p->fullBlocks);
  swapInPlace(p->subblocks);
}

void cnvAMreply(AMreply* p) {
  swapInPlace(p->flag);
  p->flag = p->flag != 0 ? 1 : 0;
  swapInPlace(p->value);
  swapInPlace(p->freeData);
  swapInPlace(p->freeMeta);
  swapInPlace(p->freeInodes);
  swapInPlace(p->last);
}

void cnvAlmServerSegmentsHdr(almServerSegmentsHdr* p) {
  // Swaps the eight words from flag1 to nDisks; the uid before them stays as the sender holds it.
  swapWords(&p->flag1, 8);
  p->flag1 = p->flag1 != 0 ? 1 : 0;
  p->flag2 = p->flag2 != 0 ? 1 : 0;
}

void cnvAlmOwnerDeallocHdr(almOwnerDeallocHdr* p) { swapWords(p->words, 4); }

Errno almImportServerSegments(const char* body, int len, bool swap, char* buf) {
  constexpr int hdrBytes = int(sizeof(almServerSegmentsHdr));
  if (body == nullptr || len < hdrBytes) return E_INVAL;
  auto* h = reinterpret_cast<almServerSegmentsHdr*>(buf);
  memcpy(h, body, hdrBytes);
  if (swap) cnvAlmServerSegmentsHdr(h);
  // Keeps the copy below inside buf, which has room for 2048 entries: 40 + 2048 * 16 = 32808
  // bytes.
  if (h->nDisks > uint32_t(AlmMaxDisks)) return E_INVAL;
  // Counts are bounded before they are multiplied: none may exceed what
  // the largest message holds.
  const uint64_t need = uint64_t(hdrBytes) + uint64_t(h->nDisks) * sizeof(freeInfoPerDisk) +
                        uint64_t(h->nDeallocs) * sizeof(deallocFuncshipElement) +
                        uint64_t(h->nISegs) * sizeof(sent_iclient_info);
  if (need > uint64_t(len)) return E_INVAL;
  auto* disks = reinterpret_cast<freeInfoPerDisk*>(buf + hdrBytes);
  // Only the disk entries are copied; the elements after them stay in body, in the sender's order.
  memcpy(disks, body + hdrBytes, h->nDisks * sizeof(freeInfoPerDisk));
  if (swap)
    for (uint32_t i = 0; i < h->nDisks; i++) cnvfreeInfoPerDisk(&disks[i]);
  return E_OK;
}

Errno almImportOwnerDealloc(char* body, int len, bool swap) {
  constexpr int hdrBytes = int(sizeof(almOwnerDeallocHdr));
  if (body == nullptr || len < hdrBytes) return E_INVAL;
  almOwnerDeallocHdr h;
  memcpy(&h, body, hdrBytes);
  if (swap) cnvAlmOwnerDeallocHdr(&h);
  const uint64_t need = uint64_t(hdrBytes) + uint64_t(h.count) * sizeof(deallocFuncshipElement);
  if (need > uint64_t(len)) return E_INVAL;
  // Written back only after the length check, so a rejected body is unchanged.
  memcpy(body, &h, hdrBytes);
  if (swap) {
    auto* e = reinterpret_cast<deallocFuncshipElement*>(body + hdrBytes);
    for (uint32_t i = 0; i < h.count; i++) {
      deallocFuncshipElement x;
      // Goes through a local copy, since body need not be aligned for the element type.
      memcpy(&x, &e[i], sizeof x);
      cnvdeallocFuncshipElement(&x);
      memcpy(&e[i], &x, sizeof x);
    }
  }
  return E_OK;
}
