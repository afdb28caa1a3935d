#pragma once
// One request of the module to the daemon in a mailbox of its class: the
// steps every sender shares (the mailbox, a segment hold when the operation
// has none, blocks of the shared pool for what does not fit the record, the
// send, the reply, the trace of where it failed).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "classes/basic/ExtCred.h"
#include "classes/basic/Trace.h"
#include "kernext/KernelMailbox.h"
#include "kernext/KernelOperation.h"
#include "kernext/SegmentHold.h"
#include "kernext/kxSharedSegment.h"
#include "pagemgr/StoragePool.h"
#include "tasking/ipc/Mailbox.h"

namespace kext {

// Where a sender's trace says it failed.
enum SendStep : uint32_t { StepNone = 0, StepLocal = 1, StepAlloc = 2, StepSend = 3, StepDaemon = 4 };

constexpr int MaxBlocks = 3;

// One request in a mailbox of its class. The constructor takes the mailbox
// (and a segment hold when the operation has none, so that the daemon's
// memory the request uses stays while it is used); the destructor gives
// back the shared-pool blocks, the mailbox unless the daemon owns it, and
// the hold.
class KernelRequest {
 public:
  KernelRequest(KernelOperation* op, MailboxMsgType type, size_t parmSize,
                MailboxAllocType c = MBKernelWorker, unsigned mayWait = 1)
      : type_(type) {
    TRACE(TRC_KERNEL, 3, TRC_KQVS_ENTRY, static_cast<uint32_t>(type));
    if (op == nullptr || op->segMapStatus == SegNotMapped) {
      rc_ = HoldDaemonSeg(&hold_, &cookie_);
      if (rc_) return;
    }
    // A daemon whose records of the class cannot hold this one registered
    // no handler of it.
    MailboxState* s = kxMailboxState();
    if (s && s->mailboxMaxSize[c] < static_cast<int>(sizeof(Mailbox) + parmSize)) {
      rc_ = E_NOSYS;
      step_ = StepLocal;
      return;
    }
    rc_ = KernelMailbox::getFree(op, c, mayWait, &mb_, type);
    if (rc_) {
      step_ = StepAlloc;
      return;
    }
    mb_->msgType = type;
    memset(mb_->parms(), 0, parmSize);
  }
  ~KernelRequest() {
    for (int i = 0; i < nBlocks_; i++) pool_->shFree(blocks_[i], muGeneral);
    if (mb_ && !given_) mb_->kFree();
    ReleaseDaemonSeg(hold_, cookie_);
    TRACE(TRC_KERNEL, 3, TRC_KQVS_EXIT, static_cast<uint32_t>(type_), static_cast<uint32_t>(rc_),
          step_);
  }
  KernelRequest(const KernelRequest&) = delete;
  KernelRequest& operator=(const KernelRequest&) = delete;

  bool ok() const { return rc_ == E_OK; }
  template <typename P>
  P* parms() {
    return reinterpret_cast<P*>(mb_->parms());
  }

  // A block of len bytes in the shared pool, given back after the reply.
  char* block(size_t len) {
    if (pool_ == nullptr) pool_ = kxKernelPool();
    Errno err = E_NOMEM;
    void* p = pool_ && nBlocks_ < MaxBlocks
                  ? pool_->shAlloc(static_cast<int>(len), mdTransient, muGeneral, &err)
                  : nullptr;
    if (p == nullptr) return fail(err ? err : E_NOMEM, StepAlloc), nullptr;
    blocks_[nBlocks_++] = p;
    return static_cast<char*>(p);
  }

  // The credential in the record's area when it fits, else in a block; the
  // record's pointer names the copy.
  bool putCred(const ext_cred_t* cred, ext_cred_t* area, ext_cred_t** ptr) {
    const size_t len = extCredLength(cred->ngroups);
    ext_cred_t* to = area;
    if (len > sizeof(ext_cred_t)) {
      to = reinterpret_cast<ext_cred_t*>(block(len));
      if (to == nullptr) return false;
      credBlock_ = to;
    }
    memcpy(static_cast<void*>(to), cred, len);
    *ptr = to;
    return true;
  }
  const ext_cred_t* credBlock() const { return credBlock_; }

  // Sends and waits; the result is the send's failure or resultWord.
  Errno sendAndWait(const Errno* resultWord) {
    if (Errno rc = mb_->sendToDaemonWithReply()) return fail(rc, StepSend);
    sent_ = true;
    return fail(*resultWord, StepDaemon);
  }
  // Queues a request without a reply: the record is the daemon's from now.
  Errno sendNoReply() {
    if (Errno rc = mb_->sendToDaemon()) return fail(rc, StepSend);
    given_ = true;
    return rc_ = E_OK;
  }
  // Whether the daemon replied (its out fields are there to read).
  bool replied() const { return sent_; }
  Errno fail(Errno rc, SendStep step) {
    rc_ = rc;
    if (rc) step_ = step;
    return rc;
  }
  Errno rc() const { return rc_; }

 private:
  MailboxMsgType type_;
  KernelMailbox* mb_ = nullptr;
  Errno rc_ = E_OK;
  uint32_t step_ = StepNone;
  SegMapStatus hold_ = SegNotMapped;
  int cookie_ = 0;
  StoragePool* pool_ = nullptr;
  void* blocks_[MaxBlocks] = {};
  int nBlocks_ = 0;
  const ext_cred_t* credBlock_ = nullptr;
  bool given_ = false;
  bool sent_ = false;
};

}  // namespace kext
