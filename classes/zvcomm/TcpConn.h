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
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"

class NodeDirectory;
class NodeArray;
class Thread;
class TcpConnReceiver;
class RcvPool;
struct RcvMsg;
class MsgDataBuf;

constexpr IpAddr INADDR_NONE_IP = 0xFFFFFFFFu;

struct ConnReply;
struct ConnRequest;
class ActiveSocket;

// Methods ending in M need connMutex held; the I/O among them release it
// around the transfer and count the thread in ioCount meanwhile.
class TcpConn : public HashObj {  // key: the node address
 public:
  enum ConnStatus : int32_t { init = 0, connecting = 1, connected = 2, broken = 3 };

  TcpConn(NodeDirectory* cc, NodeAddr a);
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // The receiver reads it without the table's mutex while a committed
  // address replaces a provisional one.
  NodeAddr naddr() const { return NodeAddr(__atomic_load_n(&key, __ATOMIC_ACQUIRE)); }

  void begin_useM();
  void end_useM();
  void begin_handler(bool mutexHeld);
  void end_handler(bool mutexHeld);
  void connShutdownM(Errno e);
  // A broken connection of a node that is up is reported to cluster
  // management, with its failure-notification deadline: nothing else ever
  // makes it usable again while the node stays up.
  void reportBrokenM();
  // A break of this connection is news: the node is up, and the
  // connection had not broken before.
  bool breakNotifiesM() const;
  char* toaddrnamestring(char* buf) const;  // 64 bytes
  static const char* status_id2name(int s);

  Errno readM(char* buf, int len, HiResTime* deadline);
  Errno writeM(char* buf, int len, HiResTime* deadline);
  Errno writevM(iovec* pieces, int n, HiResTime* deadline);
  // The connecting side of the handshake (in_use held, state init).
  Errno make_connectionM(int port, HiResTime* deadline);
  // The accepting side once the request passed its checks: takes the socket
  // for this connection and answers; E_OK or the error to kill it with.
  // *onTrial (the node was recorded for this request): kept set when this
  // call set `accepting` and left it set for the caller to clear.
  Errno acceptM(ActiveSocket* as, int sock, IpAddr peer, const ConnRequest& req, bool* linger,
                bool* onTrial);

  void dump();
  void dumpDetails();

  // The accepting side waits (connMutex released) until the receiver has
  // authenticated the peer; a wait of connectTimeout breaks the connection.
  void waitForAuthComplete();
  // authMutex is taken inside; callable with any transport lock held.
  void signalAuthCompleteM();

  RankedMutex<RankTcpConn> connMutex;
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
  // Where and how a connect attempt reaches the node.
  struct Target {
    IpAddr local;
    IpAddr remote;
    IpAddr primary;  // the node's address as the node list gives it
    bool crossing;   // not a node of the local cluster
  };
  Errno transferEndM(Errno rc, int sock);
  Errno connectAttemptM(int port, HiResTime* deadline, bool* refused);
  Target pickTargetM();
  Errno openSocketM(const Target& t, int port, HiResTime* deadline);
  int encodeRequestM(const Target& t, uint8_t* out) const;
  Errno exchangeM(const uint8_t* req, int len, HiResTime* deadline, ConnReply* rep,
                  bool* sawNode, bool* refused);
  Errno applyReplyM(const ConnReply& rep, bool sawNode, bool* refused, HiResTime* deadline);
  Errno awaitCrossingM();
  Errno authenticateM(HiResTime* deadline);
  void endAttemptM(Errno rc);
  void bindAcceptedM(ActiveSocket* as, int sock, IpAddr peer, const ConnRequest& req);
  Errno replyAcceptedM();

  // The socket of the running connect attempt while the attempt owns it:
  // closed by the attempt unless the receiver took it; -1 otherwise.
  int attemptSock_ = -1;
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
  RankedMutex<RankTcpConnTab> tabMutex;
  int listenSock = -1;
  Thread* listenThread = nullptr;
  // Accept calls, and pauses after an accept that found no descriptor.
  std::atomic<uint32_t> acceptCalls{0};
  std::atomic<uint32_t> acceptPauses{0};
};

extern TcpConnTab* theConnTab;
extern TcpConnReceiver* theReceiver;
extern RcvPool* theRcvPool;
extern uint32_t myDaemonIncarnation;
extern std::atomic<int> connectTimeout;  // seconds: handshake and authentication waits
// Accepted sockets that may wait for their handshake at once; a stranger who
// opens more only pushes out the oldest of them.
extern std::atomic<int> llcMaxUnauthenticated;
// Seconds the accepting side of a handshake pauses, its connection's mutex
// released, before it waits for the peer's authentication: a test's view
// of that window. 0 normally.
extern std::atomic<int> llcAcceptHold;
extern uint32_t nTcpWrite[7];   // [1..5] writes of that many pieces, [6] six or more
extern RankedMutex<RankAuth> authMutexStorage;  // "AuthMutex"
extern StaticThCond authCondStorage;    // "AuthCondvar"

// The fatal stop of the transport (rc, reason); tests replace it to watch it.
extern void (*llcFatalStopP)(Errno rc, const char* reason);
// Errors that a network failure, a refused handshake or a peer's bad input
// may cause; any other error stops the daemon (see connShutdownM).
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
