#pragma once
// The module's read and write of a file's data through the page pool's
// buffers, block by block: each block's descriptor is locked in the Data
// table (lockBuffer), which asks the daemon only for what the node's tokens
// and the cached blocks cannot serve. A write marks its buffers dirty (the
// daemon writes them back) and raises the cached file size and times.
//
// The caller holds the file (lockFile2) and the open's record mutex; the
// inode lock mode held comes in and goes back in wl, raised where the
// request reaches the file's last block (rf to read it, wf or wa to write
// it) or appends (wa).

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/FileIds.h"
#include "lockmgr/ClientToken.h"

class KernelOperation;
struct OpenFile;
struct VLEXVInfo;
struct cxiUio_t;
struct ext_cred_t;
struct orvoNode_t;
struct orvoVfsData_t;

namespace kext {

struct WhatLocked;

// Open flags the operations read (as the open's).
constexpr int KX_OPEN_APPEND = 0x400;
constexpr int KX_OPEN_SYNC = 0x1000;
// Operation flags.
constexpr int KX_RW_READER = 0x1;  // set by every reader
constexpr int KX_RW_PAGER = 0x2;   // an offset at or beyond the file size: 139
// The largest file: a write at or beyond it gives 27.
constexpr int64_t KX_MAX_FILE_SIZE = 0x7FFFFFFFFFFFFFFFll;

// uio's bytes from the file into its buffers, advanced by what was read (a
// read at or past the end reads nothing: 0). *sawUnallocated tells that a
// block without disk space was read (it reads as zeros).
Errno kQVSRead(KernelOperation* op, orvoVfsData_t* vfs, orvoNode_t* node, VLEXVInfo* vinfo, int flags,
               cxiUio_t* uio, int openFlags, FileUID fid, OpenFile* of, ext_cred_t* cred, WhatLocked* wl,
               unsigned* sawUnallocated, unsigned keepVinfoLock, unsigned* vinfoLocked);

// uio's bytes written into the file at its offset (at the file size for an
// append), advanced by what was written; *written the range written. With
// checkSize, 681 unless the cached size is expectedSize. 27 at or beyond
// KX_MAX_FILE_SIZE.
Errno kQVSWrite(KernelOperation* op, orvoVfsData_t* vfs, orvoNode_t* node, VLEXVInfo* vinfo, int flags,
                cxiUio_t* uio, int openFlags, FileUID fid, OpenFile* of, ext_cred_t* cred, WhatLocked* wl,
                unsigned checkSize, long long expectedSize, unsigned* dioFellBack, ByteRange* written,
                unsigned* vinfoLocked);

}  // namespace kext
