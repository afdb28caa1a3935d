#pragma once
// TLS authentication of connections: both ends of a new connection run a TLS
// handshake on the connection's socket right after the connect handshake,
// each checks the peer's public key against the keys its cluster trusts,
// and then both shut TLS down in order and go on with plain TCP on the same
// socket. Message data never travels inside TLS.
// Lock order: CommLocks.h.

#include <cstdint>
#include <cstdio>
#include <string>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "tasking/sync/LockRanks.h"

// A public key in DER form; keys are compared as byte strings.
struct publicKey {
  uint32_t length = 0;
  uint8_t* bytes = nullptr;
};

// One TLS session on a socket.
struct secureConn_t {
  int socket = -1;
  void* bio = nullptr;
  void* ssl = nullptr;
  int32_t shutdownTries = 0;
};

class SecurityImp {
 public:
  // Calls of an orderly shutdown that may find the peer's close missing.
  static constexpr int MaxShutdownTries = 16;

  SecurityImp();
  SecurityImp(const SecurityImp&) = delete;
  SecurityImp& operator=(const SecurityImp&) = delete;

  // Loads the library and this node's public key once; a failure leaves
  // nothing loaded.
  Errno loadLibrary();
  bool isLoaded() const { return loaded != 0; }

  void* createCtx(const char* cipherList);
  // A session on the socket from ctx, which it holds on its own until the
  // session closes: the context may be destroyed meanwhile.
  secureConn_t* openSession(int socket, void* ctx);
  Errno setCtxCipherList(void* ctx, const char* cipherList);
  void destroyCtx(void* ctx);

  // The handshakes go on in *conn, or in a new session from ctx when it is
  // none.
  // The client handshake, waiting as needed until deadline (null: none).
  Errno connect(int socket, void* ctx, secureConn_t** conn, HiResTime* deadline);
  // One non-blocking step of the server handshake: 0, 723 or 724 (call
  // again at the next readiness), else the session is gone.
  Errno accept(int socket, void* ctx, secureConn_t** conn);
  // One step of an orderly shutdown (11, 723, 724: call again), or an
  // immediate close with force.
  Errno close(secureConn_t** conn, bool force);

  publicKey* getKeyFromConn(secureConn_t* conn);
  static void freeKey(publicKey* key);
  // The next PEM public key of the file in DER form: 720 when none can be
  // read, 12 without memory.
  Errno getKeyFromFile(FILE* f, int* length, char** bytes);

  const publicKey* myKey() const { return myPublicKey; }

  // Where the key files are; tests move them.
  static std::string privateKeyPath();
  static std::string certificatePath();

 private:
  Errno loadMyPublicKey();
  secureConn_t* newSession(int socket, void* ctx);
  void freeSession(secureConn_t** conn);
  static void traceSslErrors();

  RankedMutex<RankSecLibrary> secMutex;
  uint32_t loaded = 0;
  publicKey* myPublicKey = nullptr;
};

// The daemon's one instance, made at start-up and never freed.
extern SecurityImp* secImp;
Errno createSecurityImp();
