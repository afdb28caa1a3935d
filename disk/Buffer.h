#pragma once
// An I/O buffer as the disk layer uses one: data aligned for direct
// transfers, its length, and the buffer type its transfers are counted under.
//
// In the daemon the data is a never-stolen buffer of the page pool, which
// the buffer cache above this layer hands out through the hooks it sets
// once its pool exists (bufmgr/DiskBuffers.cpp). A process without a pool
// (the thin programs, zvpreparedisk, a test of the disk layer alone), and
// the daemon before its pool is made, takes the data from the heap; each
// buffer gives its data back where it came from.

#include <cstdint>

#include "tasking/ipc/DiskIOParms.h"

// The page pool as the disk layer reaches it. A pool buffer is an opaque
// handle here.
struct BufferPoolHooks {
  // A zeroed pool buffer of size bytes of the type, never stolen; with
  // fallBack, of ordinary memory when no never-stolen memory can be had.
  // Its data address goes to *dataP. Null when none can be had.
  void* (*alloc)(int size, BufferType type, bool fallBack, char** dataP);
  void (*free)(void* poolBuf);
  // A transfer into or out of the buffer starts, and ends.
  void (*startIO)(void* poolBuf);
  void (*endIO)(void* poolBuf);
};
// Set once, at start-up, with every entry set; buffers made before keep
// their heap data.
void setBufferPoolHooks(const BufferPoolHooks* hooks);

class Buffer {
 public:
  // Where a buffer's memory may come from when the pool is short: only
  // the never-stolen memory, or ordinary memory as well.
  enum Source { NoSteal = 0, NoStealFallBack = 1 };

  // A zeroed buffer of size bytes, or null when there is no memory.
  static Buffer* newBuffer(int size, BufferType type, Source source = NoSteal);
  // A buffer over memory its caller keeps (a stealable pool buffer's):
  // transfers count on poolBuf, and the memory stays when the buffer goes.
  // Null without memory for the header.
  static Buffer* over(char* data, int len, BufferType type, void* poolBuf);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* getDataP() const { return dataP_; }
  int getDataLen() const { return dataLen_; }
  BufferType getType() const { return type_; }
  bool isPoolBuffer() const { return poolBuf_ != nullptr; }

  // Around each transfer of the scheduler: the pool counts it.
  void startIO() const;
  void endIO() const;

 private:
  Buffer(char* data, int len, BufferType type, void* poolBuf, bool owned = true)
      : dataP_(data), dataLen_(len), type_(type), poolBuf_(poolBuf), owned_(owned) {}
  char* dataP_;
  int dataLen_;
  BufferType type_;
  void* poolBuf_;  // the pool's buffer; null: the data is the heap's
  bool owned_;     // the data goes with the buffer
};
