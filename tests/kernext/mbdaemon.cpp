// mbdaemon: the daemon's side of the mailboxes in a process of its own, for
// the cross-process tests and the benchmark. It registers with the module
// behind ORVO_DEVICE, attaches the region whose address it is given (the
// kernel side laid out its words there, and its wait records when the
// faster path is on), sets the mailboxes up in it and serves the test types
// until stdin closes. Writes "S\n" once served; "t\n" on stdin terminates
// the mailboxes and answers "T\n"; "u <mount id> <how> <force>\n" asks the
// module to unmount (call 66) and answers "U <result>\n"; "i <inode> <flags>\n"
// makes the module's node of the active file system's inode stale (call 69)
// and answers "I <result>\n".
//   types 12 and 7: double the input word after sleeping its sleepMs,
//   recording the daemon's pid
//   types 14 and 22 (mount, unmount): counted in the region; 14 answered
//   with the region's answer word, 22 with 0

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/kernext/MailboxProto.h"
#include "kernext/KernelSync.h"
#include "pagemgr/StoragePool.h"
#include "platform/cxi/cxiDevice.h"
#include "platform/cxi/cxiKernel.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/threads/Thread.h"
#include "tasking/linux/kxCalls.h"

namespace {


void echo(Mailbox* mb) {
  auto* p = &reinterpret_cast<mbproto::Parms*>(mb)->p;
  p->pid = getpid();
  if (!Mailbox::daemonAcceptsRequests()) {
    p->result = E_STALE;
    return;
  }
  if (p->sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(p->sleepMs));
  p->result = p->input * 2;
}

mbproto::Area* area = nullptr;

void mountRequest(Mailbox* mb) {
  area->mounts++;
  reinterpret_cast<MBMountParms*>(mb->parms())->result = area->mountAnswer.load();
}

void unmountRequest(Mailbox* mb) {
  area->unmounts++;
  reinterpret_cast<MBUnmountParms*>(mb->parms())->result = E_OK;
}

StaticThMutex heads[2];
ContigStoragePoolAllocator alloc;
StoragePool pool;

int fail(const char* what, int rc) {
  fprintf(stderr, "mbdaemon: %s: %d\n", what, rc);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: mbdaemon <region address>", 0);
  if (Errno rc = cxiReserveAddressSpace()) return fail("reserve", rc);
  if (kxOpenORVO() < 0) return fail("open device", errno);
  char* base = reinterpret_cast<char*>(strtoul(argv[1], nullptr, 16));
  cxiMemoryMapping_t rec{base, mbproto::RegionKBytes, -1, 0};
  if (int rc = kxAttachSharedMemory(&rec, 1)) return fail("attach", rc);
  if (int rc = kxRegisterVLEXDaemon(getpid())) return fail("register", rc);
  if (int rc = kxRegisterVLEXSessionId(getpid() << 16)) return fail("session", rc);
  area = reinterpret_cast<mbproto::Area*>(base);
  if (area->synch) {
    KernelSynch::attachShared(area->synch, reinterpret_cast<uintptr_t>(base),
                              mbproto::RegionKBytes * 1024ull);
  }
  alloc.initContigPool(base + mbproto::PoolOffset,
                       static_cast<int>(mbproto::KernelPoolOffset - mbproto::PoolOffset));
  pool.initPool(SharedPoolId, &alloc, 1 << 20);
  registerStoragePool(&pool);

  BaseMutexClass::listHeadsP = heads;
  BaseMutexClass::initMutexLists();
  SharedSegmentValid = 1;
  if (int rc = kxThreadInitOrTerm(0)) return fail("thread init", rc);
  if (area->synch) KernelSynch::enableMutexWaits();
  char top;
  Thread::registerStack(&top, ThreadStackSize, TH.mainP);
  cfgValues.worker1Threads = mbproto::Workers;
  cfgValues.dmapiWorkerThreads = 1;
  if (Errno rc = Mailbox::initializePhase1(&area->words)) return fail("phase 1", rc);
  for (MailboxMsgType t : {12, 7})
    Mailbox::registerHandler(t, MBKernelWorker, echo, sizeof(mbproto::Parms), ThNameTestThread,
                             sendReply);
  Mailbox::registerHandler(MBMountType, MBKernelWorker, mountRequest,
                           int(sizeof(Mailbox) + sizeof(MBMountParms)), ThNameTestThread, sendReply);
  Mailbox::registerHandler(MBUnmountType, MBKernelWorker, unmountRequest,
                           int(sizeof(Mailbox) + sizeof(MBUnmountParms)), ThNameTestThread, sendReply);
  if (Errno rc = Mailbox::initializePhase2()) return fail("phase 2", rc);
  Mailbox::startThreads();
  printf("S\n");
  fflush(stdout);

  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    if (line[0] == 't') {
      Mailbox::terminateAll();
      Mailbox::waitForTermination();
      printf("T\n");
      fflush(stdout);
    } else if (line[0] == 'u') {
      int id = 0, how = 0, force = 0;
      sscanf(line + 1, "%d %d %d", &id, &how, &force);
      printf("U %d\n", kxUnmount(id, how, force));
      fflush(stdout);
    } else if (line[0] == 'i') {
      FileUID f;
      f.snapId = 0;
      f.gen = 1;
      int flags = 0;
      sscanf(line + 1, "%u %d", &f.inodeNum, &flags);
      printf("I %d\n", kxInvalidateOSNode(nullptr, &f, flags));
      fflush(stdout);
    }
  }
  _exit(0);
}
