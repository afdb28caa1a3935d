// Kernel requests to the real daemon against a real vlexkernel. A process of
// the node attaches the daemon's segment and sends requests along the
// module's own mailbox path (KernelMailbox), as a kernel thread of the
// module does; the daemon serves them with the handlers its start-up
// registered.

#include <gtest/gtest.h>

#include <cstring>

#include "logger/ErrorLogEntry.h"
#include "logger/ErrorLogMB.h"
#include "tasking/ipc/Mailbox.h"
#include "vlexd/ModuleMailbox.h"
#include "vlexd/VlexdNode.h"

namespace {


int writtenEntries() { return __atomic_load_n(&SharedSegmentBase->errLog.entriesWritten, __ATOMIC_ACQUIRE); }

// Result codes of the sender, each a distinct failure.
int sendKernelRequests() {
  if (!actAsModule()) return 1;
  MailboxState* state = kext::kxMailboxState();
  if (state->mailboxMaxSize[MBKernelWorker] <
      static_cast<int>(sizeof(Mailbox) + sizeof(MBELogSpecParms)))
    return 2;

  // A specific entry of the kernel (type 19), written by the daemon.
  const int before = writtenEntries();
  KernelMailbox* mb = nullptr;
  if (KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MB_ELOG_SPEC) != E_OK) return 3;
  auto* spec = reinterpret_cast<MBELogSpecParms*>(mb->parms());
  *spec = MBELogSpecParms{};
  spec->errorId = ELOG_ID_ENVIRON;
  spec->tag = 4242;
  const int32_t reason = 12;
  memcpy(spec->data, &reason, sizeof reason);
  memset(spec->data + 4, ' ', 64);
  memcpy(spec->data + 4, "page pool", 9);
  spec->dataLength = 4 + 64;
  spec->result = -1;
  if (mb->sendToDaemonWithReply() != E_OK) return 4;
  const Errno result = spec->result;
  mb->kFree();
  if (result != E_OK) return 5;
  if (writtenEntries() != before + 1) return 6;

  // A generic entry (type 10) is answered too.
  if (KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MB_ELOG_GEN) != E_OK) return 7;
  auto* gen = reinterpret_cast<MBELogGenParms*>(mb->parms());
  *gen = MBELogGenParms{};
  snprintf(gen->fileName, sizeof gen->fileName, "kxFile.c");
  gen->lineNumber = 7;
  gen->returnCode = 22;
  gen->result = -1;
  if (mb->sendToDaemonWithReply() != E_OK) return 8;
  const Errno genResult = gen->result;
  mb->kFree();
  if (genResult != E_OK) return 9;

  // A type past the handler table is answered without being served.
  if (KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, MB_ELOG_GEN) != E_OK) return 10;
  mb->msgType = N_MAILBOX_MSG_TYPES + 400;
  if (mb->sendToDaemonWithReply() != E_OK) return 11;
  mb->kFree();
  return 0;
}

TEST(VlexdKernelRequests, ErrorLogRequestsAreServedByTheHandlersStartUpRegistered) {
  VlexdNode node;
  ASSERT_TRUE(node.startKernel());
  node.startDaemon();
  ASSERT_TRUE(node.waitForLog("vlexd ready\n", ProcessStartMs)) << node.log();
  pid_t sender = node.startHelper(sendKernelRequests);
  EXPECT_EQ(exitCodeWithin(sender, ProcessStartMs), 0) << node.log();
  // The daemon served on and stops in order.
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitDaemon(ProcessStartMs), 0) << node.log();
}

}  // namespace
