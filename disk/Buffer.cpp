#include "disk/Buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/cxi/cxiDiskIO.h"

Buffer* Buffer::newBuffer(int size, BufferType type) {
  if (size <= 0) return nullptr;
  const size_t rounded = (static_cast<size_t>(size) + CXI_DIO_ALIGN - 1) & ~size_t{CXI_DIO_ALIGN - 1};
  char* data = static_cast<char*>(aligned_alloc(CXI_DIO_ALIGN, rounded));
  if (data == nullptr) return nullptr;
  memset(data, 0, rounded);
  Buffer* b = new (std::nothrow) Buffer(data, size, type);
  if (b == nullptr) free(data);
  return b;
}

Buffer::~Buffer() { free(dataP_); }
