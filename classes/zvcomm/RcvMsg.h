#pragma once
// One received message as the transport hands it on, and the buffer that
// holds its data.

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/IpAddr.h"
#include "classes/zvcomm/NodeChar.h"
#include "classes/zvcomm/ZvcMsgHeader.h"

class TcpConn;
class MsgRecord;

class MsgDataBuf {
 public:
  MsgDataBuf() = default;
  ~MsgDataBuf();
  MsgDataBuf(const MsgDataBuf&) = delete;
  MsgDataBuf& operator=(const MsgDataBuf&) = delete;

  // Room for the message's msg_len bytes (nothing for 0). Memory that is
  // short is waited for, every half second: a message is never dropped, nor
  // its connection broken, for want of a buffer. 90 for a length over the
  // limit.
  Errno allocBuf(const ZvcMsgHeader* h);
  // Keeps the first min(old, new) bytes; 90 above MAX_MSG_LEN, 12 no memory.
  Errno reallocBuf(int oldLength, int newLength);
  void setdataP(char* p, bool own);

  char* dataP = nullptr;
  bool owned = false;
  // Data received straight into the buffer that the sender of a pending RPC
  // preset for its reply: the RPC, held until the reply is handled or the
  // buffer goes (zvcReleaseReplyBuffer).
  MsgRecord* claimP = nullptr;
};

// Tests: the next this many buffer allocations find no memory.
extern std::atomic<int> zvcFailBufferAllocs;

struct RcvMsg {
  int sock = -1;              // connect requests only
  uint32_t serial = 0xFFFFFFFFu;
  Errno err = 0;              // met while a connect request was read
  TcpConn* conn = nullptr;    // none for a connect request
  NodeIncarnation incarnation;
  IpAddr peerIP = 0xFFFFFFFFu;
  int32_t msgClass = -1;
  ZvcMsgHeader hdr{};
  MsgDataBuf data;

  // A new message, waiting for memory as allocBuf does.
  static RcvMsg* make();
};
