// The kernel's requests of the daemon itself rather than of a file system:
// Null (7), NoOp (12), Malloc (108), ReduceStorageUse (99) and the stop
// request DaemonToDie (98).

#include "openfile/handlers/DaemonRequests.h"

#include "classes/basic/Console.h"
#include "classes/basic/LogAssert.h"
#include "pagemgr/StoragePool.h"
#include "tasking/ipc/KernelRequestParms.h"
#include "tasking/ipc/Mailbox.h"

namespace {

// The most a test allocation asks for: no pool region is larger.
constexpr int32_t MallocRequestMax = 1 << 30;

}  // namespace

void HandleMBNull(Mailbox* mb) { reinterpret_cast<MBNullParms*>(mb->parms())->result = E_OK; }

void HandleMBNoOp(Mailbox* mb) {
  reinterpret_cast<MBNoOpParms*>(mb->parms())->result =
      Mailbox::daemonAcceptsRequests() ? Errno(E_OK) : Errno(E_STALE);
}

void HandleMBMalloc(Mailbox* mb) {
  auto* p = reinterpret_cast<MBMallocParms*>(mb->parms());
  if (p->duration < mdTransient || p->duration > mdPermanent) {
    consprintf(stderr, "malloc request with duration %d: refused\n", p->duration);
    p->result = E_INVAL;
    return;
  }
  // A size no pool can give fails as an allocation fails.
  StoragePool* pool = storagePool(p->duration == mdTransient ? KernelPoolId : SharedPoolId);
  if (p->size <= 0 || p->size > MallocRequestMax || pool == nullptr) {
    p->result = E_NOMEM;
    return;
  }
  Errno rc = E_OK;
  void* block = pool->shAlloc(p->size, MallocDuration(p->duration), muGeneral, &rc);
  if (block == nullptr) {
    p->result = rc != E_OK ? rc : Errno(E_NOMEM);
    return;
  }
  pool->shFree(block, muGeneral);
  p->result = E_OK;
}

void HandleMBReduceStorageUse(Mailbox*) {}

void HandleMBDaemonToDie(Mailbox* mb) {
  const auto* p = reinterpret_cast<const MBDaemonToDieParms*>(mb->parms());
  // Each text is read within its field, whether or not it ends there.
  auto text = [](const char* field) { return int(strnlen(field, MB_DIE_TEXT)); };
  const char* detail = logAssertData(
      "threadId %d Failure at line %d in file %.*s rc %d reason %d data %.*s\n(%.*s)\n",
      int(p->threadId), p->line, text(p->file), p->file, p->returnCode, p->reasonCode,
      text(p->dataText), p->dataText, text(p->assertionText), p->assertionText);
  logAssertFailed(2, __FILE__, __LINE__, p->returnCode, p->reasonCode, 0, detail,
                  "kernel requested to die");
}
