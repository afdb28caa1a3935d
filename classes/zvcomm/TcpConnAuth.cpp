// TLS authentication of a new connection. The connecting side runs the
// client handshake, checks the peer's key and shuts TLS down in order before
// the connection carries anything. The accepting side's handshake handler
// waits here until the receiver thread has done the same on its side.
// Lock order: CommLocks.h.

#include "classes/basic/Console.h"
#include "classes/basic/EnumNames.h"
#include "classes/zvcomm/NodeDirectory.h"
#include "classes/zvcomm/SecurityImp.h"
#include "classes/zvcomm/TcpConn.h"
#include "tasking/threads/Thread.h"

void TcpConn::signalAuthCompleteM() {
  ThMutexHolder h(&authMutexStorage);
  authDone = 1;
  authCondStorage.broadcast(0);
}

void TcpConn::waitForAuthComplete() {
  HiResTime left(static_cast<unsigned>(connectTimeout), 0u);
  Errno rc = E_OK;
  authMutexStorage.acquire();
  while (!authDone) {
    rc = authCondStorage.waitTimed(WaitConnAuthorization, "waiting for authorization to complete", &left);
    if (!authDone && (rc == E_TIMEDOUT || left == 0u)) break;
  }
  const bool done = authDone != 0;
  authMutexStorage.release();
  if (done) return;
  ThMutexHolder h(&connMutex);
  connShutdownM(rc != E_OK ? rc : E_TIMEDOUT);
}

// Client handshake, key check and orderly shutdown on the attempt's socket:
// 727 when the handshake fails, 726 when the peer's key is not trusted, 729
// when the shutdown fails; then the connection's error if it broke meanwhile.
Errno TcpConn::authenticateM(HiResTime* deadline) {
  HiResTime limit(static_cast<unsigned>(connectTimeout), 0u);
  if (deadline == nullptr) deadline = &limit;
  const int sock = attemptSock_;
  char text[64];
  secureConn_t* sc = nullptr;
  ioCount++;
  connMutex.release();
  Errno rc = ccP->openTlsSession(sock, &sc);
  if (rc == E_OK) rc = secImp->connect(sock, nullptr, &sc, deadline);
  const bool authorized = rc == E_OK && ccP->isAuthorized(sc, peerIP);
  connMutex.acquire();
  ioCount--;
  if (rc != E_OK) return E_SEC_CONNECT;
  if (!authorized) {
    consprintf(stderr, "Connection to %s is not authorized\n", toaddrnamestring(text));
    secImp->close(&sc, true);
    return E_SEC_NOT_AUTHORIZED;
  }
  for (;;) {
    rc = secImp->close(&sc, false);
    if (rc == E_AGAIN) continue;
    if (rc != E_SEC_WANT_READ && rc != E_SEC_WANT_WRITE) break;
    ioCount++;
    connMutex.release();
    const Errno w = Thread::select(sock, rc == E_SEC_WANT_READ ? 1 : 2, deadline);
    connMutex.acquire();
    ioCount--;
    if (w != E_OK) {
      rc = w;
      break;
    }
  }
  if (rc != E_OK) {
    if (sc != nullptr) secImp->close(&sc, true);
    return E_SEC_SHUTDOWN;
  }
  if (connstatus != connecting) return err != E_OK ? err : E_NODE_FAILED;
  return E_OK;
}
