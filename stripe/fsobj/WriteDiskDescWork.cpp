// New disks' descriptors written by up to 16 threads, one disk per step;
// the workers' messages one at a time under the job's mutex.

#include "stripe/fsobj/WriteDiskDescWork.h"

#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "disk/Disk.h"
#include "disk/DiskDesc.h"
#include "stripe/ParsedDiskDesc.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr ThreadName ThNameDiskDesc = 258;  // "Disk descriptor worker"
constexpr int DiskDescThreads = 16;
constexpr int DiskCmdMsgSet = 7;

}  // namespace

// Keeps the two pointers without copying what they point to, so list and desc must outlive the
// job. Each list entry is one step.
void WriteDiskDescWork::init(ParsedDiskDescEntryList* list, Buffer* desc, int length) {
  list_ = list;
  desc_ = desc;
  length_ = length;
  MultiThreadWork::init(0, list->count, 0);
}

Errno WriteDiskDescWork::doOneStep(int i) {
  const ParsedDiskDescEntry* e = list_->entries[i];
  const int slot = e->diskIndex;
  Disk* d = sgP->disk(slot);
  if (d == nullptr) {
    // Passed over, the disk would join the file system without a label.
    ThMutexHolder h(&mutex);
    // The name comes from the list entry here, since there is no Disk to take it from.
    eprintf(cmdFd, DiskCmdMsgSet, 4, "I/O error writing disk descriptor for disk %s.\n", e->diskName);
    return E_NODEV;
  }
  // Value-initialised, so a field not set below is encoded as zero.
  DiskDescFields f{};
  f.magic = DiskDescMagic;
  f.version = DiskDescVersion;
  f.length = DiskDescLength;
  f.uid = d->uid;
  f.firstSGDescSector = d->firstSGDescSector;
  f.nSGDescSectors = uint32_t(d->nSGDescSectors);
  DiskDesc dd;
  encodeDiskDesc(f, &dd);
  // The disk descriptor goes first; when its write fails, the file-system descriptor is not tried
  // on this disk. The mutex is taken only for messages, so the writes themselves run in parallel.
  if (Errno rc = WriteDiskDesc(d, &dd)) {
    ThMutexHolder h(&mutex);
    eprintf(cmdFd, DiskCmdMsgSet, 4, "I/O error writing disk descriptor for disk %s.\n", d->nameP);
    return rc;
  }
  if (desc_ == nullptr) return E_OK;
  if (Errno rc = sgP->sgDesc.writeToOneDisk(d, desc_, length_)) {
    // Held over both calls, so that no other worker's message comes between this line and its
    // error text.
    ThMutexHolder h(&mutex);
    eprintf(cmdFd, DiskCmdMsgSet, 7, "I/O error writing file system descriptor for disk %s.\n", d->nameP);
    printErrnoMsg(cmdFd, rc, sgP);
    return rc;
  }
  return E_OK;
}

Errno writeNewDiskDescs(StripeGroup* sg, int conn, ParsedDiskDescEntryList* list, Buffer* desc, int length) {
  if (list->count <= 0) return E_OK;
  WriteDiskDescWork work(sg, conn);
  work.init(list, desc, length);
  // One thread per disk up to the limit: 3 disks get 3 threads, 40 disks get 16.
  return work.doit(list->count < DiskDescThreads ? list->count : DiskDescThreads, ThNameDiskDesc);
}
