/*
 * Translates the header of an inode-allocation segment between its big-endian record and host
 * values, checks records that were read, and prepares new ones. The read check decodes the header
 * first and tests the length against the buffer before the checksum uses it. Formatting leaves the
 * record marked as having no checksum; stamping is a separate step and must follow the last change
 * to the covered bytes.
 */
#include "fs/IAllocFormat.h"

#include <cstring>

#include "classes/basic/Checksum.h"

namespace {
const char* const EntryNames[4] = {"InodeUsed", "ToBeDeleted", "BeingCreated", "InodeFree"};
}

const char* iallocEntryName(int v) { return v >= 0 && v < 4 ? EntryNames[v] : "??"; }

void encodeIAllocHdr(const IAllocSegHdr& h, void* rec) {
  auto* f = static_cast<IAllocSegHeader*>(rec);
  f->magic.set(h.magic);
  f->format.set(h.format);
  f->length.set(h.length);
  f->checksum.set(h.checksum);
  f->objectVersion.set(uint64_t(h.objectVersion));
  memset(f->reserved, 0, sizeof f->reserved);
}

// A short buffer leaves *h untouched. The values are not judged here.
Errno decodeIAllocHdr(const void* rec, int avail, IAllocSegHdr* h) {
  if (avail < IAllocHeaderBytes) return E_METADATA;
  const auto* f = static_cast<const IAllocSegHeader*>(rec);
  h->magic = f->magic.get();
  h->format = f->format.get();
  h->length = f->length.get();
  h->checksum = f->checksum.get();
  h->objectVersion = f->objectVersion.geti();
  return E_OK;
}

Errno validateIAllocRecord(const void* rec, int avail) {
  IAllocSegHdr h;
  if (decodeIAllocHdr(rec, avail, &h) != E_OK) return E_METADATA;
  if (h.magic != IAllocMagic) return E_METADATA;
  if (h.format != IAllocFormatV1 && h.format != IAllocFormatV2) return E_METADATA;
  // The length word comes from the disk: a checksum over it must stay in
  // the buffer.
  if (h.length < uint32_t(IAllocHeaderBytes) || h.length > uint32_t(avail)) return E_METADATA;
  // Tested before the calculation, so a record with this mark passes whatever its entries hold.
  if (h.checksum == IAllocNoChecksum) return E_OK;
  return CalcChecksum(rec, int(h.length), IAllocChecksumOffset) == h.checksum ? E_OK : E_METADATA;
}

void stampIAllocChecksum(void* rec, int length) {
  auto* f = static_cast<IAllocSegHeader*>(rec);
  f->checksum.set(CalcChecksum(rec, length, IAllocChecksumOffset));
}

void formatIAllocRecord(void* rec, int length) {
  // Zero bytes are InodeUsed entries: a 48-byte record has 8 bytes of them, so 32 inodes in use.
  memset(rec, 0, size_t(length));
  IAllocSegHdr h;
  h.length = uint32_t(length);
  encodeIAllocHdr(h, rec);
}
