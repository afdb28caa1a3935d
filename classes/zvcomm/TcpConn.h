#pragma once
// One TCP connection to one node of one cluster configuration, the table in
// which the transport finds it by node address, and the transport's entry
// points for the RPC layer and cluster management (llc_*).

#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HashTab.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/IpAddr.h"
#include "classes/basic/NodeAddr.h"
#include "classes/zvcomm/NodeChar.h"
#include "classes/zvcomm/ZvcMsgHeader.h"
#include "tasking/sync/ThCond.h"
#include "tasking/sync/ThMutex.h"

class NodeDirectory;
class NodeArray;
class Thread;
class TcpConnReceiver;
class RcvPool;
struct RcvMsg;
class MsgDataBuf;

constexpr IpAddr INADDR_NONE_IP = 0xFFFFFFFFu;

class TcpConn : public HashObj {  // key: the node address
 public:
  enum ConnStatus : int32_t { init = 0, connecting = 1, connected = 2, broken = 3 };

  TcpConn(NodeDirectory* cc, NodeAddr a);
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  NodeAddr naddr() const { return NodeAddr(key); }

  void begin_use();
  void end_use();
  void begin_handler(bool mutexHeld);
  void end_handler(bool mutexHeld);
  void connShutdown(Errno e);  // connMutex held
  char* toaddrnamestring(char* buf) const;  // 64 bytes
  static const char* status_id2name(int s);

  // connMutex held; released around the transfer.
  Errno read(char* buf, int len, HiResTime* deadline);
  Errno write(char* buf, int len, HiResTime* deadline);
  Errno writev(iovec* pieces, int n, HiResTime* deadline);
  Errno make_connection(int port, HiResTime* deadline);

  void dump();
  void dumpDetails();

  ThMutex connMutex;
  ThCond connCond;
  ThCond useCond;
  uint8_t in_use = 0;
  uint8_t in_conn = 0;
  uint8_t accepting = 0;
  uint8_t dummy = 0;
  uint8_t announced = 0;
  uint8_t brokenReport = 0;  // 1 broke, 2 deadline passed
  uint8_t wasBroken = 0;
  uint8_t authDone = 0;
  uint8_t secure = 0;
  ConnStatus connstatus = init;
  Errno err = 0;
  uint32_t failDeadline = 0;  // wall-clock seconds; 0 none
  Thread* ioThread = nullptr;
  int32_t ioCount = 0;
  int32_t nHandlers = 0;
  int tcSock = -1;
  IpAddr peerIP = INADDR_NONE_IP;
  uint32_t nSent = 0;
  uint32_t nRecvd = 0;
  int32_t nRetry = 0;
  NodeChar nodeChar;
  NodeDirectory* ccP;
  uint32_t peerIncarnation = 0;
  void* sslConn = nullptr;
  NodeAddr naddrCopy;

 private:
  Errno transferEnd(Errno rc, int sock);
  Errno connectAttempt(int port, HiResTime* deadline, bool* refused);
  bool handedToReceiver_ = false;  // the attempt's socket belongs to the receiver
};

class TcpConnTab {
 public:
  explicit TcpConnTab(Errno& err);
  TcpConnTab(const TcpConnTab&) = delete;
  TcpConnTab& operator=(const TcpConnTab&) = delete;

  Errno completeInit();
  Errno acquireConn(NodeDirectory* cc, NodeAddr* naddr, bool create, TcpConn** connP);
  void changeAddr(NodeAddr oldA, NodeAddr newA);
  uint32_t getIncarnation(NodeAddr a);
  void cleanOldConn(NodeAddr a, uint32_t incarnation);
  void waitHandlers(NodeDirectory* cc);
  void checkBrokenConnectionTimeouts(const HiResTime& now);
  void getBrokenConnectionList(NodeDirectory* cc, NodeArray* out);
  void dump();

  void listen_accept();
  void newConn(int sock);
  // Calls fn for every connection with the table mutex held (tests, dumps).
  template <typename F>
  void forEach(F fn) {
    ThMutexHolder h(&tabMutex);
    for (unsigned b = 0; b < table.nBuckets; b++)
      for (HashObj* o = table.buckets[b]; o != nullptr; o = o->next) fn(static_cast<TcpConn*>(o));
  }

  HashTab table;
  ThMutex tabMutex;
  int listenSock = -1;
  Thread* listenThread = nullptr;
};

extern TcpConnTab* theConnTab;
extern TcpConnReceiver* theReceiver;
extern RcvPool* theRcvPool;
extern uint32_t myDaemonIncarnation;
extern std::atomic<int> connectTimeout;  // seconds: handshake and authentication waits
extern uint32_t nTcpWrite[7];   // [1..5] writes of that many pieces, [6] six or more
extern StaticThMutex authMutexStorage;  // "AuthMutex"
extern StaticThCond authCondStorage;    // "AuthCondvar"

// The fatal stop of the transport (rc, reason); tests replace it to watch it.
extern void (*llcFatalStopP)(Errno rc, const char* reason);
// Errors that a network failure, a refused handshake or a peer's bad input
// may cause; any other error stops the daemon (see connShutdown).
bool llcIsExpectedError(Errno e);

Errno llc_initialize();
Errno llc_complete_init();
void llc_set_error(NodeDirectory* cc, NodeAddr a, Errno e);
Errno llc_clear_error(NodeDirectory* cc, NodeAddr a);
void llc_break_conn(NodeDirectory* cc, NodeAddr a, Errno e);
void llc_change_addr(NodeAddr oldA, NodeAddr newA);
uint32_t llc_get_incarnation(NodeAddr a);
void llc_clean_oldconn(NodeAddr a, uint32_t incarnation);
void llc_wait_handlers(NodeDirectory* cc);
void llc_get_broken_connection_list(NodeDirectory* cc, NodeArray* out);
void llc_reprocess_early_messages();
Errno llc_send_msg(NodeDirectory* cc, NodeAddr node, iovec* pieces, int nPieces,
                   int minVersion, int maxVersion, HiResTime* deadline);

// The accepting side of the handshake, on a receive worker.
void handleConnMsg(int sock, uint32_t serial, IpAddr peer, ZvcMsgHeader* hdr, MsgDataBuf* data,
                   Errno recvErr);
