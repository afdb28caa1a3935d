// The requests a FUSE READ or WRITE makes lie in the layer's own memory:
// the copies are plain memory moves, buffer by buffer.

#include "platform/cxi/cxiUio.h"

#include <algorithm>
#include <cstring>

namespace {

// Whether the buffers from the request's place hold len bytes.
bool holds(const cxiUio_t* uio, int64_t len) {
  uint64_t room = 0;
  for (int32_t i = uio->iovIndex; i < uio->iovCount && room < uint64_t(len); i++)
    room += uio->iov[i].len - (i == uio->iovIndex ? uio->iovOffset : 0);
  return room >= uint64_t(len);
}

// len bytes of uio walked buffer by buffer; copy(buffer piece, bytes, done
// so far) for each piece. Nothing moves unless all of it can.
template <typename Copy>
Errno walk(cxiUio_t* uio, int64_t len, Copy copy) {
  if (len < 0 || len > uio->resid || uio->iovIndex < 0 || !holds(uio, len)) return E_INVAL;
  int64_t done = 0;
  while (done < len) {
    cxiIovec_t& v = uio->iov[uio->iovIndex];
    const uint64_t left = v.len - uio->iovOffset;
    const uint64_t n = std::min<uint64_t>(left, uint64_t(len - done));
    copy(v.base + uio->iovOffset, n, done);
    done += int64_t(n);
    uio->iovOffset += n;
    if (uio->iovOffset == v.len) {
      uio->iovIndex++;
      uio->iovOffset = 0;
    }
  }
  uio->offset += len;
  uio->resid -= len;
  return E_OK;
}

}  // namespace

void cxiUioInit(cxiUio_t* uio, cxiIovec_t* iov, char* base, uint64_t len, int64_t offset) {
  iov->base = base;
  iov->len = len;
  *uio = cxiUio_t{iov, 1, 0, 0, offset, int64_t(len), 0};
}

Errno cxiUXfer(char* kaddr, int64_t len, int dir, cxiUio_t* uio) {
  return walk(uio, len, [&](char* piece, uint64_t n, int64_t done) {
    if (dir == CXI_UIO_WRITE)
      memcpy(kaddr + done, piece, n);
    else
      memcpy(piece, kaddr + done, n);
  });
}

Errno cxiUioSkip(cxiUio_t* uio, int64_t len) {
  return walk(uio, len, [](char*, uint64_t, int64_t) {});
}
