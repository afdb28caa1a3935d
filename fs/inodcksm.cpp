#include "fs/inodcksm.h"

#include "classes/basic/Checksum.h"

uint32_t Inode::checksumOf(const void* image, int inodeSize) {
  return CalcChecksum(image, inodeSize, InodeChecksumOffset);
}

Errno Inode::validateInode(const void* image, int inodeSize) {
  const uint32_t stored = static_cast<const InodeHeaderRec*>(image)->checksum.get();
  if (stored == INODE_NO_CHECKSUM || stored == checksumOf(image, inodeSize)) return E_OK;
  return E_METADATA;
}

Errno Inode::validateInodeCB(const char* data, void* arg) {
  return validateInode(data, *static_cast<const int32_t*>(arg));
}

Errno ValidateInodeBlock(const char* buffer, void* arg) {
  const auto* c = static_cast<const InodeBlockCheck*>(arg);
  for (int32_t i = 0; i < c->nInodes; i++)
    if (Errno rc = Inode::validateInode(buffer + int64_t(i) * c->inodeSize, c->inodeSize))
      return rc;
  return E_OK;
}

Errno ValidateDirBlock(const char* buffer, void* arg) {
  const auto* h = reinterpret_cast<const DirBlockHeaderRec*>(buffer);
  if (h->magic.get() != DIRBLOCK_MAGIC) return E_METADATA;
  const auto* l = static_cast<const DirLayout*>(arg);
  if (l == nullptr) return E_OK;
  const int64_t u = l->alignUnit;
  const int64_t size = h->size.get();
  const int64_t hashTabRef = h->hashTabRef.get();
  if (size * u > l->dirBlockSize) return E_METADATA;
  // The 32-byte header in whole units.
  const int64_t headerUnits = ((u + 31) & l->alignMask) / u;
  if (hashTabRef <= headerUnits) return E_METADATA;
  const int64_t hashUnits = (int64_t(h->nHashTabEntries.get()) << l->hashTabShift) >> l->alignLog2;
  if (hashUnits + hashTabRef > size) return E_METADATA;
  int64_t smallest = l->entryType == DirEntryNarrow ? DirEntryMinNarrow : DirEntryMinWide;
  smallest = smallest > u ? (u + smallest) & l->alignMask : u;
  if (h->nEntries.get() > ((hashTabRef - headerUnits) * u) / smallest) return E_METADATA;
  const int64_t freeHead = h->freeListHead.get();
  if ((freeHead != 0 && freeHead < headerUnits) || freeHead >= hashTabRef) return E_METADATA;
  return E_OK;
}
