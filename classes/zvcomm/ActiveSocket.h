#pragma once
// The framing of one socket that the receiver thread watches: on an accepted
// socket the connect request first, then (once the handshake has bound it to
// a connection) messages of a 32-byte header and msg_len bytes of data. It
// never blocks: it reads what the socket holds and keeps its place.

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HashTab.h"
#include "classes/basic/IpAddr.h"

class TcpConn;
struct RcvMsg;
struct ZvcMsgHeader;

class ActiveSocket : public HashObj {  // key: the socket
 public:
  enum State : int32_t {
    connWait = 0, readingConnMsg = 1, readingAttachment = 2, gotConnMsg = 3, connectingS = 4,
    errorInConnMsg = 5, ignoring = 6, authenticating = 7, tlsShutdown = 8, idle = 9,
    readingHeader = 10, readingData = 11,
  };

  ActiveSocket(int sock, IpAddr peer, TcpConn* conn);
  ~ActiveSocket();
  ActiveSocket(const ActiveSocket&) = delete;
  ActiveSocket& operator=(const ActiveSocket&) = delete;

  // 0 nothing more for now (*out may hold a message), 321 call again, 723 or
  // 724 a TLS step waits; any other result breaks the socket.
  Errno receiveMsg(RcvMsg** out);
  void makeReady(TcpConn* c);
  void dump() const;
  static const char* stateName(int s);

  static void analyzeBadMagic(const ZvcMsgHeader* hdr, const TcpConn* conn, int sock);
  static void dumpDataBlobInMemoryOrder(const uint8_t* p, int n);

  int sock() const { return static_cast<int>(key); }
  // An accepted socket whose peer has not finished the handshake yet.
  bool unauthenticated() const { return accepted && state < idle; }

  IpAddr peerIP;
  uint32_t serial;
  bool accepted;  // came through the listening socket
  bool acquired = false;
  TcpConn* conn;
  ActiveSocket* readyNext = nullptr;
  ActiveSocket* shutNext = nullptr;
  int32_t pollIndex = -1;
  bool enabled = false;
  bool onReadyList = false;
  // Set under sockMutex, read by the receiver under rcvMutex alone.
  std::atomic<bool> shut{false};
  std::atomic<bool> closed{false};
  int32_t state;
  char* bufP = nullptr;
  int32_t received = 0;
  int32_t expected = 0;
  RcvMsg* msgP = nullptr;
  int32_t dataOff = 0;
  int32_t bufSize = 0;
  uint32_t handshakeDeadline = 0;
  uint8_t recvWantsRead = 0;
  uint8_t recvWantsWrite = 0;
  void* sslConn = nullptr;

  static std::atomic<uint32_t> nextSerial;

 private:
  static constexpr int32_t StageSize = 4096;
  // One piece is in: the step of the state's stage.
  Errno pieceComplete(RcvMsg** out);
  Errno connRequestPiece(RcvMsg** out);
  Errno startConnRequest();
  Errno messagePiece(RcvMsg** out);
  Errno authenticateStep();
  Errno tlsShutdownStep();
  ssize_t readPiece(int32_t need);
  int32_t stagePos_ = 0;
  int32_t stageLen_ = 0;
  char stage_[StageSize];
  Errno nextRecordPiece();
  Errno connMsgFailed(Errno e);
  char scrap_ = 0;
  int32_t recordStart_ = 0;  // the connect request's record being read
  int32_t recordLeft_ = 0;   // its bytes not yet asked for
};
