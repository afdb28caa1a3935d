#pragma once
// The thread that reads every node-to-node socket ("TcpConnTab receive"),
// with epoll when it can and poll otherwise, and the table of socket
// objects it serves.

#include <poll.h>

#include <atomic>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HashTab.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/IpAddr.h"
#include "tasking/sync/LockRanks.h"
#include "tasking/sync/ThCond.h"

class ActiveSocket;
class TcpConn;
class Thread;

constexpr int MAX_POLLFD_NUM = 8192;
constexpr int EP_READY_MAX = 32;

extern std::atomic<int> ReceiverLevel;  // 0 not running, 1 epoll, 2 poll
extern int socketMethod;   // "asyncsocketnotify": 1 true, 2 false, 0 not given

int kxEpollCreate(int size);
int kxEpollAdd(int ep, int sock);
int kxEpollDel(int ep, int sock);
int kxEpollMod(int ep, int sock, uint32_t events);
int kxEpollWait(int ep, int* socks, int max, int ms);

class TcpConnReceiver {
 public:
  explicit TcpConnReceiver(Errno& err);
  TcpConnReceiver(const TcpConnReceiver&) = delete;
  TcpConnReceiver& operator=(const TcpConnReceiver&) = delete;

  Errno startReceive();
  void receiverThreadWait();
  // 12 without memory for the object; 24 when poll mode watches all it can.
  Errno addConn(int sock, IpAddr peer, TcpConn* conn, int timeoutSeconds);
  void enableConn(int sock);
  bool shutSock(int sock, bool linger);
  ActiveSocket* acquireSock(int sock, uint32_t serial);
  void releaseSock(ActiveSocket* s);
  // The handshake has bound the socket to a connection: read it from now on.
  void makeReady(ActiveSocket* s, TcpConn* c);
  int getPollType();
  int socket_dequeue_next();
  void checkConnectionTimeouts(const HiResTime& now);
  void dump();

  static void receive_thread(void* parm);
  void receiver();

  HashTab table;
  RankedMutex<RankTcpReceiver> rcvMutex;
  RankedMutex<RankTcpSocket> sockMutex;
  Thread* rcvThread = nullptr;
  uint32_t rcvWaiting = 0;
  ThCond readyCond;
  int32_t nFDs = 0;
  pollfd pollArray[MAX_POLLFD_NUM];
  // What one poll waits on: pollArray as it was, and the wake descriptor.
  // Only the receiver thread touches it, so addConn may append meanwhile.
  pollfd pollWork[MAX_POLLFD_NUM + 1];
  ActiveSocket* readyList = nullptr;
  ActiveSocket* shutList = nullptr;
  ActiveSocket* closeList = nullptr;
  uint32_t histogram[MAX_POLLFD_NUM + 1] = {};
  int epReady[EP_READY_MAX];
  int32_t epNext = EP_READY_MAX;
  int epollFd = -1;
  // Wakes the readiness wait when a socket is added or shut; stands in for
  // the signal, which would need a handler in every process that links us.
  int wakeFd = -1;

 private:
  ActiveSocket* findSockM(int sock);
  const ActiveSocket* oldestUnauthenticatedM(int* count) const;
  void wake();
  void collectReadyM(int first);
  void serviceReadyM();
  void removeShutM();
  void closeDoneM();
};
