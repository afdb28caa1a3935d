// A new inode file's blocks written from the template of free inodes. One
// thread writes them all: the job runs in the command's thread, which
// reports its progress.

#include "stripe/format/InodeFormatWork.h"

#include <climits>

#include "inode/LLOpenFile.h"

namespace {

constexpr ThreadName ThNameInodeFormat = 255;  // "Inode file format worker"

}  // namespace

Errno InodeFormatWork::doOneStep(int b) { return file_->writeBlock(b, tmpl_); }

Errno formatInodeFileBlocks(StripeGroup* sg, int conn, LLOpenFile* inodeFile, Buffer* tmpl, int64_t nBlocks) {
  if (nBlocks <= 1) return E_OK;
  if (nBlocks > INT_MAX) return E_FBIG;
  InodeFormatWork work(sg, conn, inodeFile, tmpl);
  work.init(1, int(nBlocks), 0);
  return work.doit(1, ThNameInodeFormat);
}
