#include "classes/zvcomm/RcvMsg.h"

#include <cstdlib>
#include <cstring>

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
  char* p = static_cast<char*>(malloc(h->msg_len));
  if (p == nullptr) return E_NOMEM;
  setdataP(p, true);
  return E_OK;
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
