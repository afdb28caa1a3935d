/*
 * Carries a request to a token server and brings back its answer. The constructor obtains reply
 * slots and a buffer, the caller writes the body into the buffer, and Send hands it to the RPC
 * layer and turns the reply's status into an Errno. tmSendCleanup runs that whole path for a
 * failed node and decodes the reply.
 */
#include "tm/TmMessage.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/LogAssert.h"
#include "classes/zvcomm/MsgTable.h"
#include "logger/ErrorLog.h"
#include "stripe/StripeGroup.h"
#include "cfgmgr/ClusterConfiguration.h"
#include "tm/Returnables.h"
#include "tm/TokenClass.h"

// Failure shows only in *err, so test it before using buffer() or Send.
Message::Message(TokenClass* tc, int16_t destNode, int nDest, int length, char* buffer,
                 int bufLen, Errno* err)
    : tc_(tc), buf_(nullptr), replies_(nullptr), length_(length), nDest_(nDest),
      destNode_(destNode), ownBuffer_(false) {
  *err = E_OK;
  replies_ = new (std::nothrow) ZvcReply[nDest > 0 ? nDest : 1];
  if (replies_ == nullptr) {
    *err = E_NOMEM;
    return;
  }
  // The caller's buffer must be strictly larger than this: tmSendCleanup needs 56 + 4 = 60 bytes
  // and offers 64, so nothing is allocated.
  const int need = length + 4 * nDest;
  if (buffer != nullptr && bufLen > need) {
    buf_ = buffer;
    return;
  }
  buf_ = static_cast<char*>(malloc(need));
  ownBuffer_ = buf_ != nullptr;
  if (buf_ == nullptr) *err = E_NOMEM;
}

Message::~Message() {
  // The reply data is reached through the slots, so it goes before the array does.
  if (replies_ != nullptr) {
    zvcFreeReplyData(nDest_, replies_);
    delete[] replies_;
  }
  if (ownBuffer_) free(buf_);
}

void Message::Fill(const char* data) { memcpy(buf_, data, length_); }

Errno Message::Send(int type) {
  NodeAddr dest = tc_->id2NodeAddr(destNode_);
  // An address that does not map back to a node id is treated like a failed node, and nothing is
  // sent.
  if (destNode_ < 0 || tc_->addr2NodeId(dest) < 0) return E_RESTART;
  NodeDirectory* cc = tc_->sg != nullptr && tc_->sg->ccP != nullptr ? tc_->sg->ccP : myClusterCfg;
  zvcSendVa(cc, zvcServiceVersion(TM_SERVICE, TM_VERSION), static_cast<uint8_t>(type), 1, &dest,
            replies_, nullptr, length_, buf_, -1);
  const ZvcReply& r = replies_[0];
  if (r.status == zvc_success) return r.error;
  if (r.status == zvc_node_failed) return E_RESTART;
  // The server's refusal or a reply that did not arrive whole is the
  // peer's doing: an error for this request, never a stop of the daemon.
  if ((r.status >= zvc_send_failed && r.status <= zvc_handler_error) ||
      r.status == zvc_ver_mismatch)
    return zvcRefuseReply(dest, TM_SERVICE, static_cast<uint8_t>(type), "request not answered",
                          r.status, r.error != E_OK ? r.error : E_NODE_FAILED);
  logAssertFailed(2, __FILE__, __LINE__, r.status, 0, 0, nullptr, "unexpected reply status");
}

// The return value tells whether the exchange worked; *replyErr is the server's own answer, set
// only once the reply status is zvc_success.
Errno tmSendCleanup(TokenClass* tc, int16_t node, uint32_t flags, Errno* replyErr) {
  // Zeroing leaves tokType 0, which is no range type, so tmExportRequest writes just the 56 bytes
  // this message has.
  RangeRequest r{};
  r.req.domain = tc->domainId;
  r.req.node = node;
  r.req.flags = flags;
  char stackBuf[TmRequestBytes + 8];
  Errno err;
  Message msg(tc, tc->server, 1, TmRequestBytes, stackBuf, sizeof stackBuf, &err);
  if (err != E_OK) return E_NOMEM;
  tmExportRequest(r, msg.buffer());
  const Errno rc = msg.Send(tmMsgCleanup);
  const ZvcReply& reply = msg.reply();
  // 85: the server has no address or failed.
  if (reply.status != zvc_success) return rc;
  *replyErr = rc;
  if (rc != E_OK || reply.replyLen <= 0 || reply.replyP == nullptr || reply.replierP == nullptr)
    return E_OK;
  // The answer: a ReturnableObject, or its 4-byte code.
  ReturnableObject ro;
  int used = 0;
  if (ro.roImport(reply.replierP, reply.replyP, reply.replyLen, &used) != E_OK)
    return zvcRefuseReply(tc->id2NodeAddr(tc->server), TM_SERVICE, tmMsgCleanup,
                          "reply shorter than a result code", reply.replyLen, E_BADMSG);
  *replyErr = ro.err;
  return E_OK;
}
