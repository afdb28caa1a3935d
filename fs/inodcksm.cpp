/*
 * Validates metadata just read from disk by comparing a stored checksum, magic or header with what
 * the bytes give. The callbacks unpack their untyped argument, and both inode callbacks end in
 * validateInode, so one rule decides for single inodes and whole blocks.
 */
#include "fs/inodcksm.h"

#include "classes/basic/Checksum.h"

uint32_t Inode::checksumOf(const void* image, int inodeSize) {
  return CalcChecksum(image, inodeSize, InodeChecksumOffset);
}

Errno Inode::validateInode(const void* image, int inodeSize) {
  const uint32_t stored = static_cast<const InodeHeaderRec*>(image)->checksum.get();
  // The marker value is accepted before any sum is computed, so an inode stored with it passes
  // whatever its contents.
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
  return dirCheckHeader(*l, buffer, l->dirBlockSize) == 0 ? E_OK : E_METADATA;
}
