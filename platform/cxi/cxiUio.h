#pragma once
// An I/O request as the file operations move it: the file offset, the
// bytes still to move and the caller's buffers, in the layer's own memory
// (the kernel's request buffer). cxiUXfer moves bytes between module memory
// and the buffers and advances the request by what it moved.

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"

struct cxiIovec_t {
  char* base;
  uint64_t len;
};

struct cxiUio_t {
  cxiIovec_t* iov;
  int32_t iovCount;
  int32_t iovIndex;   // the buffer the next byte goes to or comes from
  uint64_t iovOffset; // bytes of that buffer done
  int64_t offset;     // the file offset of the next byte
  int64_t resid;      // bytes still to move
  // High byte: the DMAPI context of an invisible read or write (0 none).
  uint16_t dmWord;
};

// Copy directions.
constexpr int CXI_UIO_READ = 0;   // module memory to the caller's buffers
constexpr int CXI_UIO_WRITE = 1;  // the caller's buffers to module memory

// One request over a single buffer of len bytes at offset.
void cxiUioInit(cxiUio_t* uio, cxiIovec_t* iov, char* base, uint64_t len, int64_t offset);
// len bytes between kaddr and the request in direction dir: 0, or 22 when
// len is negative or above the residual count (nothing moved).
Errno cxiUXfer(char* kaddr, int64_t len, int dir, cxiUio_t* uio);
// The request advanced by len bytes with nothing copied (22 as cxiUXfer).
Errno cxiUioSkip(cxiUio_t* uio, int64_t len);
