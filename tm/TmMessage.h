#pragma once
// The sending side of a token request: the message buffer (the caller's
// when it is large enough, else one of its own), one reply slot per
// destination, and the exchange with the domain's server or with the
// holders of a token.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/zvcomm/ZvcRpc.h"

class TokenClass;

class Message {
 public:
  // length bytes of message and, behind them, one NodeAddr per destination
  // for a multicast. *err 12 when the slots or the buffer cannot be had.
  Message(TokenClass* tc, int16_t destNode, int nDest, int length, char* buffer, int bufLen,
          Errno* err);
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  void Fill(const char* data);
  // One message of type to the destination node: 0 when the reply's error
  // is 0; 85 when the node has no address or failed; else the reply's
  // error. A communication failure of another kind stops the daemon.
  Errno Send(int type);

  char* buffer() const { return buf_; }
  // The reply of the first destination, valid after Send.
  const ZvcReply& reply() const { return replies_[0]; }

 private:
  TokenClass* tc_;
  char* buf_;
  ZvcReply* replies_;
  int length_;
  int nDest_;
  int16_t destNode_;
  bool ownBuffer_;
};
