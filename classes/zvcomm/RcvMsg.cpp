#include "classes/zvcomm/RcvMsg.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "classes/basic/EnumNames.h"
#include "classes/zvcomm/ZvcRpc.h"
#include "tasking/threads/Thread.h"
#include "tasking/sync/LockRanks.h"

std::atomic<int> zvcFailBufferAllocs{0};

namespace {


bool injectedFailure() {
  int fail = zvcFailBufferAllocs.load();
  while (fail > 0 && !zvcFailBufferAllocs.compare_exchange_weak(fail, fail - 1)) {
  }
  return fail > 0;
}

// Memory for the receive path, waited for every half second while short.
template <typename Alloc>
auto allocWaiting(Alloc alloc) {
  for (;;) {
    auto p = injectedFailure() ? nullptr : alloc();
    if (p != nullptr) return p;
    Thread::delayFor(HiResTime(0u, 500000000u), WaitMsgDataBufMemory,
                     "MsgDataBuf::allocBuf waiting for memory");
  }
}

// Large receive buffers are kept for the next message: a fresh one costs a
// page fault for every page on its first fill, more than the receive itself.
class BufferCache {
 public:
  static constexpr size_t MinSize = 64 * 1024;
  static constexpr int Slots = 8;
  static constexpr size_t MaxBytes = 64 * 1024 * 1024;

  // A kept buffer of at least len bytes (and not much more), or null.
  char* take(size_t len) {
    if (len < MinSize) return nullptr;
    std::lock_guard g(m_);
    int best = -1;
    for (int i = 0; i < n_; i++)
      if (slots_[i].cap >= len && slots_[i].cap <= 2 * len &&
          (best < 0 || slots_[i].cap < slots_[best].cap))
        best = i;
    if (best < 0) return nullptr;
    char* p = slots_[best].p;
    bytes_ -= slots_[best].cap;
    slots_[best] = slots_[--n_];
    return p;
  }
  // Keeps p or frees it.
  void put(char* p) {
    if (p == nullptr) return;
    const size_t cap = malloc_usable_size(p);
    if (cap >= MinSize) {
      std::lock_guard g(m_);
      if (n_ < Slots && bytes_ + cap <= MaxBytes) {
        slots_[n_++] = {p, cap};
        bytes_ += cap;
        return;
      }
    }
    free(p);
  }

 private:
  struct Slot {
    char* p;
    size_t cap;
  };
  RankedStdMutex<RankRcvBuffers> m_{"Kept receive buffers"};
  Slot slots_[Slots] = {};
  int n_ = 0;
  size_t bytes_ = 0;
};

// Never destroyed: receivers may still give buffers back while the process ends.
BufferCache& bufferCache = *new BufferCache;

}  // namespace

MsgDataBuf::~MsgDataBuf() {
  if (owned) bufferCache.put(dataP);
  if (claimP != nullptr) zvcReleaseReplyBuffer(claimP);
}

void MsgDataBuf::setdataP(char* p, bool own) {
  if (owned && p != dataP) bufferCache.put(dataP);
  dataP = p;
  owned = own;
}

Errno MsgDataBuf::allocBuf(const ZvcMsgHeader* h) {
  if (h->msg_len == 0) return E_OK;
  if (h->msg_len > MAX_MSG_LEN + 1028) return E_MSGSIZE;
  const size_t len = h->msg_len;
  char* p = bufferCache.take(len);
  if (p == nullptr) p = allocWaiting([len] { return static_cast<char*>(malloc(len)); });
  setdataP(p, true);
  return E_OK;
}

RcvMsg* RcvMsg::make() {
  return allocWaiting([] { return new (std::nothrow) RcvMsg; });
}

Errno MsgDataBuf::reallocBuf(int oldLength, int newLength) {
  if (newLength < 0 || static_cast<uint32_t>(newLength) > MAX_MSG_LEN + 1028) return E_MSGSIZE;
  char* p = static_cast<char*>(malloc(newLength > 0 ? newLength : 1));
  if (p == nullptr) return E_NOMEM;
  int keep = oldLength < newLength ? oldLength : newLength;
  if (dataP != nullptr && keep > 0) memcpy(p, dataP, keep);
  setdataP(p, true);
  return E_OK;
}
