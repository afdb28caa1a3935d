#pragma once
// What the kernel side and mbdaemon share in one region of the module's:
// the segment words of the mailboxes at its base, the module's wait records
// for the faster path, then the daemon's shared pool. Also the kernel side
// of such a pair: the module loaded in this process and serving a device of
// its own, and mbdaemon started against it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <new>

#include "kernext/KernelMailbox.h"
#include "kernext/KernelSync.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxGlobals.h"
#include "kernext/vlexModule.h"
#include "platform/cxi/cxiDevServer.h"
#include "platform/cxi/cxiDevice.h"
#include "tasking/ipc/Mailbox.h"
#include "tasking/sync/ThMutex.h"
#include "tests/support/Eventually.h"

namespace mbproto {

constexpr uint32_t RegionKBytes = 16 * 1024;
constexpr uint64_t SynchOffset = 4096;
constexpr int SynchBlocks = 32;
constexpr uint64_t PoolOffset = 1 << 20;
// The region's last MiB: the kernel side's pool, for the blocks its
// requests carry (the mount request's names).
constexpr uint64_t KernelPoolBytes = 1 << 20;
constexpr uint64_t KernelPoolOffset = RegionKBytes * 1024ull - KernelPoolBytes;
constexpr int Workers = 4;

struct Area {
  MailboxSegmentWords words;
  MailboxState* stateP;
  std::atomic<uint32_t> accepting;
  Mailbox* diskIOList;
  Mailbox* orphans;
  KernelSynchRegion* synch;  // null unless the faster path is on
  // The daemon's side of the mount requests: its answer to request 14, and
  // the requests 14 and 22 it saw.
  std::atomic<int32_t> mountAnswer;
  std::atomic<int32_t> mounts;
  std::atomic<int32_t> unmounts;
};
static_assert(sizeof(Area) <= SynchOffset);

struct Payload {
  int32_t input;
  int32_t result;
  int32_t pid;
  int32_t sleepMs;
};
struct Parms {
  Mailbox hdr;
  Payload p;
};

// The module in this process, serving its device at path.
inline bool loadKernelSide(const std::string& path) {
  static bool loaded = [&] {
    if (cxiReserveAddressSpace() != E_OK) return false;
    setKernelProcess(true);
    cxiSetKernelThreadId();
    kext::kxLinkFacilities();
    if (kext::init_module() != 0) return false;
    setenv("ORVO_DEVICE", path.c_str(), 1);
    return (new DevServer)->start(path) == E_OK;
  }();
  return loaded;
}

// One mbdaemon run against this process's module.
class Daemon {
 public:
  // The region is the module's, handed to the daemon, which attaches it:
  // this process lays out its words (and wait records) before any call.
  bool start(bool fast) {
    rec_ = cxiMemoryMapping_t{nullptr, RegionKBytes, -1, 0};
    if (cxiAllocSharedMemory(&rec_, 1) != E_OK) return false;
    area = new (rec_.vaddr) Area;
    area->words = MailboxSegmentWords{&area->stateP, &area->accepting, &area->diskIOList, &area->orphans};
    area->accepting = 1;
    const uintptr_t base = reinterpret_cast<uintptr_t>(rec_.vaddr);
    if (fast) {
      area->synch = KernelSynch::formatRegion(rec_.vaddr + SynchOffset, SynchBlocks, true);
      KernelSynch::attachShared(area->synch, base, RegionKBytes * 1024ull);
    }
    kext::kxMailboxAttach(&area->words);
    cxiBlockingMutexAcquire(&kext::SegmentLock);
    kext::segRegisterM();
    cxiBlockingMutexRelease(&kext::SegmentLock);
    // The daemon's attach takes the module's region lock: taking it here
    // orders the layout above before every call of the daemon.
    cxiSharedRegionCount();

    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    char addr[32];
    snprintf(addr, sizeof addr, "%lx", static_cast<unsigned long>(base));
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      execl(ORVO_BUILD_DIR "/tests/kernext/mbdaemon", "mbdaemon", addr, nullptr);
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = fdopen(toChild[1], "w");
    out_ = fdopen(fromChild[0], "r");
    char line[8];
    return fgets(line, sizeof line, out_) && line[0] == 'S';
  }
  bool terminate() {
    fputs("t\n", in_);
    fflush(in_);
    char line[8];
    return fgets(line, sizeof line, out_) && line[0] == 'T';
  }
  // The daemon's call 66 (kxUnmount): its result, or INT32_MIN when the
  // daemon did not answer.
  int unmountById(int mountId, int how, int force) {
    fprintf(in_, "u %d %d %d\n", mountId, how, force);
    return answer("U %d");
  }
  // The daemon's call 69 (kxInvalidateOSNode) for an inode of the active
  // file system: its result, or INT32_MIN.
  int invalidateInode(uint32_t inode, int flags) {
    fprintf(in_, "i %u %d\n", inode, flags);
    return answer("I %d");
  }
  void kill9() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~Daemon() {
    if (in_) fclose(in_);
    const pid_t pid = pid_;
    kill9();
    // The module's clean-up of the dead daemon starts by forgetting it; a
    // call still serving one of its waits holds its segment and uses the
    // region until it returns. The region goes once every hold is given back,
    // as the module frees a daemon's memory.
    waitUntil([pid] { return kext::DaemonPID.load() != pid; });
    if (out_) fclose(out_);
    {
      kext::SegmentHoldsDrained drained(false);
      kext::kxMailboxAttach(nullptr);
      KernelSynch::detachShared();
      if (rec_.vaddr) cxiFreeSharedMemory(&rec_, 1);
      kext::segDeregisterM();
      kext::segDetachedM();
    }
    kext::VLEXSessionId = -1;
    kext::DaemonPID = -2;
    in_ = out_ = nullptr;
  }
  pid_t pid() const { return pid_; }

  Area* area = nullptr;

 private:
  int answer(const char* format) {
    fflush(in_);
    char line[32];
    int rc = 0;
    return fgets(line, sizeof line, out_) && sscanf(line, format, &rc) == 1 ? rc : INT32_MIN;
  }

  pid_t pid_ = -1;
  cxiMemoryMapping_t rec_{};
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// One request of a kernel thread; the Errno of the send, the payload back.
inline Errno roundTrip(MailboxMsgType type, Payload* io) {
  KernelMailbox* mb = nullptr;
  Errno rc = KernelMailbox::getFree(nullptr, MBKernelWorker, 1, &mb, type);
  if (rc) return rc;
  auto* p = reinterpret_cast<Parms*>(mb);
  p->p = *io;
  rc = mb->sendToDaemonWithReply();
  if (rc == E_OK) {
    *io = p->p;
    mb->kFree();
  }
  return rc;
}

}  // namespace mbproto
