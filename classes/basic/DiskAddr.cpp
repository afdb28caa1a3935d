#include "classes/basic/DiskAddr.h"

#include <endian.h>

#include <cstring>

const DiskAddr96 realInvDiskAddr96 = DiskAddr96::make(DiskAddr96::AllOnes, ~uint64_t{0});
const DiskAddr96 realBrknDiskAddr96 = DiskAddr96::make(DiskAddr96::AllOnes, 0xBAD0BAD1BAD2BAD3ull);

DiskAddr96 DiskAddr96::make(uint32_t diskWord, uint64_t sector) {
  DiskAddr96 da;
  const uint32_t w = htobe32(diskWord);
  memcpy(da.bytes, &w, 4);
  da.setSector(sector);
  return da;
}

uint32_t DiskAddr96::diskWord() const {
  uint32_t w;
  memcpy(&w, bytes, 4);
  return be32toh(w);
}

int DiskAddr96::diskNum() const {
  const uint32_t w = diskWord();
  return w == AllOnes ? -1 : static_cast<int>(w & ~FlagBits);
}

uint64_t DiskAddr96::sector() const {
  uint64_t s;
  memcpy(&s, bytes + 4, 8);
  return be64toh(s);
}

void DiskAddr96::setSector(uint64_t s) {
  const uint64_t v = htobe64(s);
  memcpy(bytes + 4, &v, 8);
}

bool DiskAddr96::isNull() const { return *this == realInvDiskAddr96; }
bool DiskAddr96::isBroken() const { return *this == realBrknDiskAddr96; }
