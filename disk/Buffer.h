#pragma once
// An I/O buffer as the disk layer uses one: data aligned for direct
// transfers, its length, and the buffer type its transfers are counted under.

#include <cstdint>

enum BufferType : uint32_t {
  BufUnknown = 0,
  BufFree = 1,
  BufMetadata = 2,
  BufTemp = 3,
  BufDiskDesc = 4,
  BufSGDesc = 5,
  BufData = 6,
  BufIndBlock = 7,
  BufInode = 8,
  BufLLData = 9,
  BufLLIndBlock = 10,
  BufLLInode = 11,
  BufAllocSeg = 12,
  BufIallocSeg = 13,
  BufLogData = 14,
  BufLogDesc = 15,
  BufLogRecov = 16,
  BufLogWrap = 17,
  BufIscan = 18,
};
constexpr int N_BUFFER_TYPES = 19;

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
