#pragma once
// The blocks of a new inode file past its first, written from the template
// block of free inodes, one block per step.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/threads/MultiThreadWork.h"

class Buffer;
class StripeGroup;
struct LLOpenFile;

class InodeFormatWork : public MultiThreadWork {
 public:
  InodeFormatWork(StripeGroup* sg, int conn, LLOpenFile* inodeFile, Buffer* tmpl)
      : MultiThreadWork(sg, conn), file_(inodeFile), tmpl_(tmpl) {}
  // Block b of the inode file from the template: the write's result.
  Errno doOneStep(int b) override;

 private:
  LLOpenFile* file_;
  Buffer* tmpl_;
};

// Blocks 1 to nBlocks - 1 of inodeFile (appended already, opened with
// records of the inode size) written from tmpl by the command thread alone:
// the first error, else 0; 27 for more blocks than a job numbers.
Errno formatInodeFileBlocks(StripeGroup* sg, int conn, LLOpenFile* inodeFile, Buffer* tmpl, int64_t nBlocks);
