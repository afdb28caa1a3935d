#pragma once
// The checks an inode passes when it is read or merged, and the counters
// of the inode reads (InodeRead.cpp).

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/inodcksm.h"
#include "inode/FileMetadata.h"
#include "stripe/StripeGroupDesc.h"

// The inode reads since start-up, by where the inode came from.
struct InodeReadStats {
  std::atomic<uint64_t> reads{0};         // counted getInode passes
  std::atomic<uint64_t> diskReads{0};     // read from the inode file
  std::atomic<uint64_t> cacheHits{0};     // a kept header, no read
  std::atomic<uint64_t> fromMetanode{0};  // asked of the metanode
  std::atomic<uint64_t> fromCachedPtrs[2] = {};  // pointers from slots, from chunks
};
extern InodeReadStats inodeReadStats;

// The entries of an inode and of an indirect block of a file system.
struct InodeShape {
  int diskAddrSize;
  int inodeEntries;
  int indEntries;
  static InodeShape of(const StripeGroupDesc& d) {
    return {d.diskAddrSize, Inode::pointerEntries(d.inodeSize, d.diskAddrSize),
            (d.indirectBlockSize - IndirectBlockHeaderLen) / d.diskAddrSize};
  }
};

struct InodeCounts {
  int32_t dataPtrsPerInode;
  int32_t indPtrsPerInode;
  int32_t dataBlocksPerIndirectBlock;
  int32_t indPtrsPerIndirectBlock;
};

// Each refusal is logged against volume with the image (imageLen bytes)
// and answers 214.
// Replica counts 1 to MAX_REPLICAS, each maximum at least the current one
// (record 104); the pointer counts they give, each at least 1 (record 105).
Errno checkInodeCounts(const CachedInodeHeader& h, const InodeShape& s, const void* image,
                       int imageLen, uint32_t ino, const char* volume, InodeCounts* out);
// The size against the block counts: *lastBlock of a non-empty file, with
// full blocks not negative; an empty one has none and no fragment, unless
// hyper-allocated (record 101).
Errno checkInodeSizes(const CachedInodeHeader& h, int64_t dataBytesPerFileBlock, const void* image,
                      int imageLen, uint32_t ino, const char* volume, int64_t* lastBlock);
// An inode without pointers is a device (or deleted); a DIRECT inode's
// entries past its last block's replicas are NULL, DITTO or BROKEN, or
// marked "S" (record 101). image null: the pointers are not checked.
Errno checkInodeShape(const CachedInodeHeader& h, const InodeShape& s, const void* image,
                      int imageLen, uint32_t ino, const char* volume, int64_t lastBlock);

// Pointer entry i of the pointers a cached header kept, n the replica count
// of the inode's record: from the inline slots (civComplete: entries 0 to
// 3 - n) or the chunks (civCompleteX: chunk (i + n) / 12, slot (i + n) mod
// 12, while the chunk is there); NULL otherwise.
DiskAddr96 cachedPtrEntry(const CachedInodeHeader& h, int i, int n);

class StripeGroup;
// The file system's directory layout from its descriptor, made once at the
// mount (in the shared segment, for both sides): 214 for a descriptor whose
// directory block size or unit it cannot serve, 12 without memory.
Errno mountDirLayout(StripeGroup* sg);
// A directory's layout for blocks of n subblocks: the file system's shared
// one when n is its directory block size, else a new one from the shared
// segment (12 without memory, 214 for blocks no layout serves).
// dropDirLayout gives back one that is not the shared one.
Errno dirLayoutFor(StripeGroup* sg, int subblocksPerFileBlock, void** out);
void dropDirLayout(StripeGroup* sg, void* layout);
// A file other than a directory, about to get this mode, whose blocks come
// from the metadata allocator: a system file kept as a file, a file bound
// to one disk, or a symbolic link. It takes the file system's descriptor
// mutex, so not under the file's mutex.
bool allocatesAsMetadata(const FileMetadata& m, unsigned mode);
// A pseudo-indirect block whose entries are filled: valid, clean, and its
// descriptor's lock dropped (no disk read makes it).
struct indBlockDesc;
void publishPseudoIndirect(indBlockDesc* p);
