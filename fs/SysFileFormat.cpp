// System files' inode encoders and record geometry.

#include "fs/SysFileFormat.h"

#include <cstring>

#include "fs/fsDiskAddr.h"
#include "fs/inodcksm.h"

// Computes block and record geometry for system files and builds the stored images of their
// inodes. The geometry functions work in 64 bits before narrowing, so large blocks don't overflow
// on the way. The formatters start from a zeroed image and end with a placeholder checksum;
// stampSysFileInode later replaces it with a computed one. Images are changed in place in the
// caller's buffer, which must hold the full inode or block size.
Errno GetFblockSize(int nSubblocks, int* code) {
  for (int c = 0; c < MAX_FILE_BLOCK_SIZES; c++)
    if (nSubblocks == 1 << c) {
      *code = c;
      return E_OK;
    }
  return E_INVAL;
}

int32_t llEffBlockSize(int subblockSize, int subblocksPerBlock) {
  return int32_t((int64_t(subblockSize) * subblocksPerBlock) & ~int64_t(3));
}

// Works in whole units of align. For 8192 x 32 bytes, align 512 and 3 records: 512 units, 170 per
// record, so 87040 bytes. An align or record count of zero or less gives 0.
int32_t llMaxRecordSize(int a, int align, int b, int nRecords) {
  if (align <= 0 || nRecords <= 0) return 0;
  return int32_t(((int64_t(a) * b / align) / nRecords) * align);
}

// Record sizes are rounded up to whole sectors. With 512-byte sectors and 32 subblocks of 8192
// bytes, a block has 512 sectors; a 1000-byte record takes 2, so 256 fit. A record larger than the
// block gives 0.
int32_t llRecordsPerBlock(int sectorSize, int subblockSize, int subblocksPerBlock, int recordSize) {
  if (sectorSize <= 0 || recordSize <= 0) return 0;
  const int64_t sectorsPerBlock = int64_t(subblockSize) * subblocksPerBlock / sectorSize;
  const int64_t recordSectors = (int64_t(recordSize) + sectorSize - 1) / sectorSize;
  return int32_t(sectorsPerBlock / recordSectors);
}

int64_t llNBlocks(int sectorSize, int subblockSize, int subblocksPerBlock, int recordSize,
                  int64_t nRecords) {
  const int64_t per = llRecordsPerBlock(sectorSize, subblockSize, subblocksPerBlock, recordSize);
  // No whole record fits, so no number of blocks would do; -1 also avoids the division by zero
  // below. Otherwise the count rounds up: 257 records at 256 per block take 2 blocks.
  if (per < 1) return -1;
  return (nRecords + per - 1) / per;
}

namespace {

// Zeroed bytes are not relied on to mean a null pointer: each entry is set to the null address
// explicitly.
void nullPointers(void* image, int inodeSize, int diskAddrSize) {
  DiskAddrContainer c;
  c.initInode(image, inodeSize, diskAddrSize);
  const int n = Inode::pointerEntries(inodeSize, diskAddrSize);
  for (int i = 0; i < n; i++) c.setDA(i, realInvDiskAddr96);
}

}  // namespace

void formatSysFileInode(void* image, int inodeSize, int diskAddrSize, const SysInodeParms& p) {
  memset(image, 0, size_t(inodeSize));
  auto* h = static_cast<InodeHeaderRec*>(image);
  uint8_t status = p.restrictedDisk == -1 ? InodeReserved : InodeLogFile;
  uint32_t mode = 0;
  uint16_t nlink = 1;
  // The root directory is a user file as far as its status goes, so this overrides the status
  // chosen from restrictedDisk.
  if (p.inodeNum == INODENUM_ROOT_DIR) {
    status = InodeUserFile;
    mode = 0x41ED;
    nlink = 2;
  }
  // Level and status share one byte: the level is shifted above the status bits.
  h->levelStatus = uint8_t(p.level << InodeHeaderRec::InodeLevelShift | status);
  h->blockCodeFlags = uint8_t(p.blockCode << InodeHeaderRec::InodeBlockCodeShift);
  h->checksum.set(INODE_NO_CHECKSUM);
  h->currentMetadataReplicas = h->currentDataReplicas = uint8_t(p.currentReplicas);
  h->maxMetadataReplicas = h->maxDataReplicas = uint8_t(p.maxReplicas);
  h->generation.set(1);
  h->mode.set(mode);
  h->nlink.set(nlink);
  nullPointers(image, inodeSize, diskAddrSize);
}

void stampSysFileInode(void* image, int inodeSize, uint32_t sec, uint32_t nsec) {
  auto* h = static_cast<InodeHeaderRec*>(image);
  h->atime.sec.set(sec);
  h->atime.nsec.set(nsec);
  h->mtime.sec.set(sec);
  h->mtime.nsec.set(nsec);
  // Computed last, over the image with its new times; any later change to the inode needs a new
  // checksum.
  h->checksum.set(Inode::checksumOf(image, inodeSize));
}

void formatFreeInode(void* image, int inodeSize, int diskAddrSize) {
  memset(image, 0, size_t(inodeSize));
  nullPointers(image, inodeSize, diskAddrSize);
  static_cast<InodeHeaderRec*>(image)->checksum.set(INODE_NO_CHECKSUM);
}

void formatFreeInodeBlock(void* block, int len, int nInodes, int inodeSize, int diskAddrSize, uint32_t generation) {
  memset(block, 0, size_t(len));
  // Stops at the last inode that fits whole: with len 16384 and 4096-byte inodes, asking for 5
  // formats 4.
  for (int i = 0; i < nInodes && int64_t(i + 1) * inodeSize <= len; i++) {
    char* image = static_cast<char*>(block) + int64_t(i) * inodeSize;
    formatFreeInode(image, inodeSize, diskAddrSize);
    // Set after formatFreeInode, which zeroes the whole image and would wipe it.
    reinterpret_cast<InodeHeaderRec*>(image)->generation.set(generation);
  }
}

// Doubles from 1 until the block is large enough: 8192-byte subblocks give 2, 512-byte ones 32.
// The cap is 128 subblocks, so 64-byte subblocks stop there with 8192 bytes.
int xattrFileBlockSubblocks(int subblockSize) {
  int n = 1;
  while (n < 1 << (MAX_FILE_BLOCK_SIZES - 1) && int64_t(n) * subblockSize < XattrFileMinBlockBytes) n <<= 1;
  return n;
}

void clearInodeIndirectPtrs(void* inodes, int n, int inodeSize, int diskAddrSize) {
  for (int i = 0; i < n; i++) {
    char* image = static_cast<char*>(inodes) + int64_t(i) * inodeSize;
    auto* h = reinterpret_cast<InodeHeaderRec*>(image);
    const uint32_t type = h->mode.get() & InodeModeTypeMask;
    // Level 0 inodes and device inodes are skipped, so what they hold in the pointer area is kept.
    if (h->indirectionLevel() > 0 && type != InodeModeBlockDev && type != InodeModeCharDev) {
      DiskAddrContainer c;
      c.initInode(image, inodeSize, diskAddrSize);
      const int entries = Inode::pointerEntries(inodeSize, diskAddrSize);
      for (int k = 0; k < entries; k++) c.setDA(k, realDittoDiskAddr96);
      h->checksum.set(INODE_NO_CHECKSUM);
    }
    // Tested apart from the pointers, so one inode can get both changes. Only the status bits are
    // cleared; the level in the same byte stays.
    if (h->status() == InodeUserFile && h->nlink.get() == 0) {
      h->levelStatus = uint8_t(h->levelStatus & ~InodeHeaderRec::InodeStatusMask);
      h->checksum.set(INODE_NO_CHECKSUM);
    }
  }
}
