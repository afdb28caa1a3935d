#pragma once
// An I/O buffer as the disk layer uses one: data aligned for direct
// transfers, its length, and the buffer type its transfers are counted under.

#include <cstdint>

#include "tasking/ipc/DiskIOParms.h"

class Buffer {
 public:
  // A zeroed buffer of size bytes, or null when there is no memory.
  static Buffer* newBuffer(int size, BufferType type);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* getDataP() const { return dataP_; }
  int getDataLen() const { return dataLen_; }
  BufferType getType() const { return type_; }

 private:
  Buffer(char* data, int len, BufferType type) : dataP_(data), dataLen_(len), type_(type) {}
  char* dataP_;
  int dataLen_;
  BufferType type_;
};
