// The kernel's requests about one cached file. The file comes as an
// address in the record: it is followed only when it names a cached file
// of the file table, and the inode lock the module holds for the request
// must be there.

#include "openfile/handlers/FileRequests.h"

#include "classes/basic/Console.h"
#include "openfile/FileService.h"
#include "openfile/OpenFile.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tasking/ipc/Mailbox.h"

void HandleMBIsFileMapped(Mailbox* mb) {
  auto* p = reinterpret_cast<MBIsFileMappedParms*>(mb->parms());
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  OpenFile* f = kernelNamedFile(p->fileP);
  bool locked = false;
  if (f != nullptr) {
    f->objMutex.acquire();
    locked = f->inodeLk.lock_state != 0;
    f->objMutex.release();
  }
  if (!locked) {
    consprintf(stderr, "mapping query names no locked file of ours (0x%lX): refused\n",
               reinterpret_cast<unsigned long>(p->fileP));
    p->mapped = 1;
    p->result = E_INVAL;
    return;
  }
  int32_t mapped = 1;
  p->result = QVSIsFileMapped(f, &mapped);
  p->mapped = mapped;
}
