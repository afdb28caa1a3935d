// The kernel's error-log requests as mailbox handlers: each parameter record
// follows the common mailbox header, and the record sizes registered are
// those of the header and the record together.

#include "logger/ErrorLog.h"
#include "logger/ErrorLogMB.h"
#include "tasking/ipc/ErrorLogMailbox.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/threads/Thread.h"

namespace {

template <typename Parms>
constexpr int recordSize() {
  return static_cast<int>(sizeof(Mailbox) + sizeof(Parms));
}

template <typename Parms, void (*handle)(Parms*)>
void fromMailbox(Mailbox* mb) {
  handle(reinterpret_cast<Parms*>(mb->parms()));
}

}  // namespace

void registerELogMBHandlers() {
  DumpBannerClear();
  Mailbox::registerHandler(MB_ELOG_GEN, MBKernelWorker, fromMailbox<MBELogGenParms, HandleELogGenMB>,
                           recordSize<MBELogGenParms>(), ThNameKernelLogGenIF, sendReply);
  Mailbox::registerHandler(MB_ELOG_SPEC, MBKernelWorker,
                           fromMailbox<MBELogSpecParms, HandleELogSpecMB>,
                           recordSize<MBELogSpecParms>(), ThNameKernelLogSpecIF, sendReply);
}
