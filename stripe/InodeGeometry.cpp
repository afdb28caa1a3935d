/*
 * Computes an inode's checksum and compares it with the stored one.
 */
#include "stripe/InodeGeometry.h"

#include "classes/basic/Checksum.h"
#include "disk/Disk.h"

uint32_t Inode::checksumOf(const void* image, int inodeSize) {
  return CalcChecksum(image, inodeSize, InodeChecksumOffset);
}

Errno Inode::validateInode(const void* image, int inodeSize) {
  const uint32_t stored = static_cast<const InodeHeaderRec*>(image)->checksum.get();
  // The marker is tested first, so an inode that carries it is never summed.
  if (stored == INODE_NO_CHECKSUM || stored == checksumOf(image, inodeSize)) return E_OK;
  return E_METADATA;
}
