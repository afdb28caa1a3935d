// The accessor bound to a block of one of the daemon's file systems: the
// facts it reads of the file system come from its object.

#include "dir/Direct.h"
#include "stripe/StripeGroup.h"

Errno Direct::dinitContig(const DirLayout* layout, StripeGroup* sg, FileUID dir, int64_t blockNum, char* data,
                          int length, unsigned check) {
  DirFsFacts fs;
  if (sg != nullptr) {
    fs.volume = sg->getFullName();
    fs.fsNumber = sg->localId;
    fs.curFmtVersion = sg->sgDesc.curFmtVersion;
  }
  return dinitContig(layout, fs, dir, blockNum, data, length, check);
}
