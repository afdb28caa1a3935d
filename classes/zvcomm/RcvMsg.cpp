#include "classes/zvcomm/RcvMsg.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "tasking/threads/Thread.h"

std::atomic<int> zvcFailBufferAllocs{0};

namespace {

constexpr int ReasonAllocBuf = 5131;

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
    Thread::delayFor(HiResTime(0u, 500000000u), ReasonAllocBuf,
                     "MsgDataBuf::allocBuf waiting for memory");
  }
}

}  // namespace

MsgDataBuf::~MsgDataBuf() {
  if (owned) free(dataP);
}

void MsgDataBuf::setdataP(char* p, bool own) {
  if (owned && p != dataP) free(dataP);
  dataP = p;
  owned = own;
}

Errno MsgDataBuf::allocBuf(const ZvcMsgHeader* h) {
  if (h->msg_len == 0) return E_OK;
  if (h->msg_len > MAX_MSG_LEN + 1028) return ZE_MSGSIZE;
  const size_t len = h->msg_len;
  setdataP(allocWaiting([len] { return static_cast<char*>(malloc(len)); }), true);
  return E_OK;
}

RcvMsg* RcvMsg::make() {
  return allocWaiting([] { return new (std::nothrow) RcvMsg; });
}

Errno MsgDataBuf::reallocBuf(int oldLength, int newLength) {
  if (newLength < 0 || static_cast<uint32_t>(newLength) > MAX_MSG_LEN + 1028) return ZE_MSGSIZE;
  char* p = static_cast<char*>(malloc(newLength > 0 ? newLength : 1));
  if (p == nullptr) return E_NOMEM;
  int keep = oldLength < newLength ? oldLength : newLength;
  if (dataP != nullptr && keep > 0) memcpy(p, dataP, keep);
  setdataP(p, true);
  return E_OK;
}
