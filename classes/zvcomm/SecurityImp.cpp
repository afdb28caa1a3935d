/*
 * Runs TLS sessions on the transport's sockets through the OpenSSL functions in the table ssl::fn.
 * loadLibrary has to succeed first: it fills the table and reads this node's public key from its
 * certificate. createCtx then builds a context from the key files, connect or accept performs the
 * handshake on a session, and close ends it. The handshake accepts any certificate, so the caller
 * has to judge the peer by the key that getKeyFromConn returns. Sockets are non-blocking: connect
 * waits for readiness itself, while accept and close return a code that tells the caller to come
 * back.
 */
#include "classes/zvcomm/SecurityImp.h"

#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "classes/basic/Console.h"
#include "classes/basic/ErrnoText.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/KeyFile.h"
#include "classes/zvcomm/SslLibrary.h"
#include "classes/zvcomm/ZvcMsgHeader.h"
#include "tasking/config/ConfigKeys.h"
#include "tasking/threads/Thread.h"

SecurityImp* secImp = nullptr;

namespace {

// Whether the peer is trusted is decided afterwards, by its key.
int acceptEveryCertificate(int, void*) { return 1; }

std::string keyPath(const char* name) { return sysPaths().ssl(name); }

void printErrText(FILE* stream, Errno e) {
  char text[256];
  consprintf(stream, "%s", errnoText(e, text, sizeof text));
}

// The DER form of a key object; the object is freed.
Errno derOfKey(void* pkey, int* length, char** bytes) {
  *length = 0;
  *bytes = nullptr;
  // Without a buffer this call just returns the length. The second call writes the bytes and
  // advances the pointer it is given, hence the copy p, while buf keeps the start.
  const int n = ssl::fn.i2dPublicKey(pkey, nullptr);
  if (n <= 0) {
    ssl::fn.evpPkeyFree(pkey);
    return E_SEC_CONFIG;
  }
  char* buf = static_cast<char*>(malloc(size_t(n)));
  if (buf == nullptr) {
    ssl::fn.evpPkeyFree(pkey);
    return E_NOMEM;
  }
  unsigned char* p = reinterpret_cast<unsigned char*>(buf);
  ssl::fn.i2dPublicKey(pkey, &p);
  ssl::fn.evpPkeyFree(pkey);
  *length = n;
  *bytes = buf;
  return E_OK;
}

// Takes over bytes, which must come from malloc, and frees them on failure too, so callers have
// nothing to clean up.
publicKey* makeKey(int length, char* bytes) {
  publicKey* k = new (std::nothrow) publicKey;
  if (k == nullptr) {
    free(bytes);
    return nullptr;
  }
  k->length = uint32_t(length);
  k->bytes = reinterpret_cast<uint8_t*>(bytes);
  return k;
}

}  // namespace

Errno createSecurityImp() {
  if (secImp == nullptr) secImp = new (std::nothrow) SecurityImp;
  return secImp != nullptr ? E_OK : E_NOMEM;
}

SecurityImp::SecurityImp() : secMutex(MutexNameSecurityLibrary) {}

std::string SecurityImp::privateKeyPath() { return keyPath("id_rsa"); }

std::string SecurityImp::certificatePath() { return keyPath("id_rsa.cert"); }

// Empties the thread's OpenSSL error queue, even with tracing off. Entries left behind could make
// getError misjudge a later call on another session.
void SecurityImp::traceSslErrors() {
  if (!ssl::loaded()) return;
  for (unsigned long e = ssl::fn.errGetError(); e != 0; e = ssl::fn.errGetError()) {
    char text[257];
    ssl::fn.errErrorStringN(e, text, 256);
    if (traceOn(TRC_ZV, 1)) _XTrace(TRC_TLS + 1, "TLS error: %s", text);
  }
}

Errno SecurityImp::loadLibrary() {
  ThMutexHolder h(&secMutex);
  Errno rc = E_OK;
  if (!ssl::loaded()) {
    rc = ssl::load(cfgValues.opensslLibName.c_str());
    if (rc == E_OK) {
      // Library set-up and its error texts in one call.
      if (ssl::fn.initSsl(0, nullptr) != 1 ||
          ssl::fn.initErrorStrings(ssl::INIT_LOAD_SSL_STRINGS | ssl::INIT_LOAD_CRYPTO_STRINGS,
                                   nullptr) != 1)
        rc = E_SEC_LIBRARY;
      else
        consprintf(stdout, "OpenSSL library loaded\n");
    }
    if (rc != E_OK) {
      consprintf(stdout, "Failed to load OpenSSL library: err %d\n", rc);
      printErrText(stdout, rc);
      ssl::unload();
    }
  }
  // A key that is already loaded stays, so a repeated call does not replace the object others may
  // point to. If the key cannot be loaded, the library is unloaded as well and a later call starts
  // afresh.
  if (rc == E_OK && myPublicKey == nullptr) rc = loadMyPublicKey();
  if (rc != E_OK) {
    ssl::unload();
    loaded = 0;
    return rc;
  }
  loaded = 1;
  return E_OK;
}

Errno SecurityImp::loadMyPublicKey() {
  int step = 0;
  Errno rc = E_OK;
  const std::string certPath = certificatePath();
  void* bio = nullptr;
  void* cert = nullptr;
  void* pkey = nullptr;
  if (checkKeyFile(certPath.c_str(), false) != E_OK) {
    step = 1;
  } else if ((bio = ssl::fn.bioNew(ssl::fn.bioSFile())) == nullptr) {
    rc = E_NOMEM;
  } else if (ssl::fn.bioCtrl(bio, ssl::BIO_C_SET_FILENAME, ssl::BIO_CLOSE | ssl::BIO_FP_READ,
                             const_cast<char*>(certPath.c_str())) <= 0) {
    step = 1;
  } else if ((cert = ssl::fn.pemReadBioX509(bio, nullptr, nullptr, nullptr)) == nullptr) {
    step = 2;
  } else if ((pkey = ssl::fn.x509GetPubkey(cert)) == nullptr) {
    step = 3;
  }
  // step tells where the chain stopped: 1 the file, 2 the certificate in it, 3 its public key. A
  // failed bioNew leaves step at 0 and keeps E_NOMEM.
  if (step != 0) rc = E_SEC_CONFIG;
  if (pkey != nullptr) {
    int len = 0;
    char* bytes = nullptr;
    // derOfKey frees pkey whatever its result, so just cert and bio are left to free below.
    rc = derOfKey(pkey, &len, &bytes);
    if (rc == E_OK) {
      myPublicKey = makeKey(len, bytes);
      if (myPublicKey == nullptr) rc = E_NOMEM;
    }
  }
  if (cert != nullptr) ssl::fn.x509Free(cert);
  if (bio != nullptr) ssl::fn.bioFree(bio);
  if (rc != E_OK) {
    consprintf(stderr, "Unable to load my public key, err %d, rc %d\n", rc, step);
    printErrText(stderr, rc);
    traceSslErrors();
    freeKey(myPublicKey);
    myPublicKey = nullptr;
  }
  return rc;
}

Errno SecurityImp::setCtxCipherList(void* ctx, const char* cipherList) {
  if (ctx == nullptr || !ssl::loaded()) return E_SEC_CONFIG;
  const bool authOnly = strcasecmp(cipherList, "AUTHONLY") == 0;
  const char* list = authOnly ? "NULL-SHA" : cipherList;
  // Authentication without encryption: the null cipher exists up to version
  // 1.2 only and needs security level 0, on this context alone.
  if (authOnly) {
    ssl::fn.ctxSetSecurityLevel(ctx, 0);
    // createCtx sets the minimum to 1.2, so with this maximum the context speaks exactly 1.2.
    // Version 1.3 has its own suites, which the cipher list does not govern, and would encrypt.
    ssl::fn.ctxCtrl(ctx, ssl::CTRL_SET_MAX_PROTO_VERSION, ssl::TLS1_2_VERSION, nullptr);
  }
  if (ssl::fn.ctxSetCipherList(ctx, list) != 1) {
    consprintf(stderr, "Unable to set cipher list %s\n", cipherList);
    traceSslErrors();
    return E_SEC_CONFIG;
  }
  return E_OK;
}

void* SecurityImp::createCtx(const char* cipherList) {
  if (!ssl::loaded()) return nullptr;
  void* ctx = ssl::fn.ctxNew(ssl::fn.method());
  if (ctx == nullptr) return nullptr;
  // The first failure clears ok and the later loading steps are skipped, so one place at the end
  // traces the errors and frees the context.
  bool ok = ssl::fn.ctxCtrl(ctx, ssl::CTRL_SET_MIN_PROTO_VERSION, ssl::TLS1_2_VERSION,
                            nullptr) == 1;
  // VERIFY_PEER makes the accepting side ask for a certificate; without it getKeyFromConn would
  // find none there.
  ssl::fn.ctxSetVerify(ctx, ssl::VERIFY_PEER, acceptEveryCertificate);
  if (ok && (checkKeyFile(privateKeyPath().c_str(), true) != E_OK ||
             ssl::fn.ctxUsePrivateKeyFile(ctx, privateKeyPath().c_str(), ssl::FILETYPE_PEM) != 1)) {
    consprintf(stderr, "Unable to load my private key.\n");
    ok = false;
  }
  if (ok && (checkKeyFile(certificatePath().c_str(), false) != E_OK ||
             ssl::fn.ctxUseCertificateChainFile(ctx, certificatePath().c_str()) != 1)) {
    consprintf(stderr, "Unable to load my certificate.\n");
    ok = false;
  }
  if (ok)
    ok = setCtxCipherList(ctx, cipherList != nullptr ? cipherList : "ALL:eNULL:!aNULL") == E_OK;
  if (ok) {
    // Read exactly the records of TLS, never the plain bytes that follow
    // them on the socket.
    ssl::fn.ctxCtrl(ctx, ssl::CTRL_SET_READ_AHEAD, 0, nullptr);
    // A write may now take part of the data, so the sender has to go on from the count returned.
    ssl::fn.ctxCtrl(ctx, ssl::CTRL_MODE, ssl::MODE_ENABLE_PARTIAL_WRITE, nullptr);
  }
  if (!ok) {
    TRACE(TRC_ZV, 1, TRC_TLS + 2);
    traceSslErrors();
    ssl::fn.ctxFree(ctx);
    return nullptr;
  }
  return ctx;
}

void SecurityImp::destroyCtx(void* ctx) {
  if (ctx != nullptr && ssl::loaded()) ssl::fn.ctxFree(ctx);
}

secureConn_t* SecurityImp::openSession(int socket, void* ctx) {
  if (!ssl::loaded() || ctx == nullptr) return nullptr;
  return newSession(socket, ctx);
}

secureConn_t* SecurityImp::newSession(int socket, void* ctx) {
  secureConn_t* c = new (std::nothrow) secureConn_t;
  if (c == nullptr) return nullptr;
  c->socket = socket;
  c->ssl = ssl::fn.sslNew(ctx);
  // bio is null if either allocation failed, so one test covers both. BIO_NOCLOSE leaves the
  // socket open when the session is freed; closing it is up to the caller.
  c->bio = c->ssl != nullptr ? ssl::fn.bioNewSocket(socket, ssl::BIO_NOCLOSE) : nullptr;
  if (c->bio == nullptr) {
    if (c->ssl != nullptr) ssl::fn.sslFree(c->ssl);
    delete c;
    return nullptr;
  }
  // Every step is non-blocking: a socket BIO reads the descriptor as it is.
  const int flags = fcntl(socket, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  // The session owns the BIO from here on (one reference for both ways).
  ssl::fn.setBio(c->ssl, c->bio, c->bio);
  return c;
}

// Frees the BIO along with the session and clears the caller's pointer, so a second call does
// nothing.
void SecurityImp::freeSession(secureConn_t** conn) {
  if (*conn == nullptr) return;
  if ((*conn)->ssl != nullptr) ssl::fn.sslFree((*conn)->ssl);
  delete *conn;
  *conn = nullptr;
}

// Repeats the handshake step until it is done, fails or the wait returns an error, such as at the
// deadline. ctx is needed just when *conn is null. On a handshake failure the session is freed and
// *conn is null, even if the caller brought it.
Errno SecurityImp::connect(int socket, void* ctx, secureConn_t** conn, HiResTime* deadline) {
  if (!ssl::loaded() || (*conn == nullptr && ctx == nullptr)) return E_SEC_LIBRARY;
  if (*conn == nullptr && (*conn = newSession(socket, ctx)) == nullptr) return E_NOMEM;
  Errno rc = E_OK;
  for (;;) {
    const int r = ssl::fn.connect((*conn)->ssl);
    if (r == 1) break;
    if (r == 0) {
      traceSslErrors();
      rc = E_CONNRESET;
      break;
    }
    const int why = ssl::fn.getError((*conn)->ssl, r);
    int mode = 0;
    if (why == ssl::ERROR_WANT_READ) mode = 1;
    if (why == ssl::ERROR_WANT_WRITE) mode = 2;
    if (mode == 0) {
      traceSslErrors();
      rc = E_SEC_HANDSHAKE;
      break;
    }
    rc = Thread::select(socket, mode, deadline);
    if (rc != E_OK) break;
  }
  if (rc != E_OK) freeSession(conn);
  TRACE(TRC_ZV, 2, TRC_TLS + 3, uint32_t(socket), uint32_t(rc));
  return rc;
}

// Makes one handshake step. On E_SEC_WANT_READ or E_SEC_WANT_WRITE the session stays in *conn, and
// the caller passes it in again once the socket is ready. Other handshake failures free it.
Errno SecurityImp::accept(int socket, void* ctx, secureConn_t** conn) {
  if (!ssl::loaded() || (*conn == nullptr && ctx == nullptr)) return E_SEC_LIBRARY;
  if (*conn == nullptr && (*conn = newSession(socket, ctx)) == nullptr) return E_NOMEM;
  const int r = ssl::fn.accept((*conn)->ssl);
  if (r == 1) return E_OK;
  if (r < 0) {
    const int why = ssl::fn.getError((*conn)->ssl, r);
    if (why == ssl::ERROR_WANT_READ) return E_SEC_WANT_READ;
    if (why == ssl::ERROR_WANT_WRITE) return E_SEC_WANT_WRITE;
  }
  TRACE(TRC_ZV, 1, TRC_TLS + 4, uint32_t(socket), uint32_t(r));
  traceSslErrors();
  freeSession(conn);
  return E_CONNRESET;
}

Errno SecurityImp::close(secureConn_t** conn, bool force) {
  if (conn == nullptr || *conn == nullptr) return E_INVAL;
  secureConn_t* c = *conn;
  Errno rc = E_OK;
  if (!force && ssl::loaded()) {
    // 1 means both sides have said goodbye, 0 that the peer's answer is still due. The first 0
    // gives E_AGAIN, a later one E_SEC_WANT_READ. Both count towards MaxShutdownTries, so a silent
    // peer cannot keep the session open for ever; waiting to write does not count.
    const int r = ssl::fn.shutdown(c->ssl);
    if (r == 1) {
      rc = E_OK;
    } else if (r == 0) {
      c->shutdownTries++;
      rc = c->shutdownTries == 1 ? Errno(E_AGAIN) : Errno(E_SEC_WANT_READ);
    } else {
      const int why = ssl::fn.getError(c->ssl, r);
      if (why == ssl::ERROR_WANT_READ) {
        c->shutdownTries++;
        rc = E_SEC_WANT_READ;
      } else if (why == ssl::ERROR_WANT_WRITE) {
        rc = E_SEC_WANT_WRITE;
      } else {
        traceSslErrors();
        rc = E_CONNRESET;
      }
    }
    if (c->shutdownTries > MaxShutdownTries) {
      rc = E_SEC_SHUTDOWN;
      force = true;
    }
    // These three codes leave the session in *conn for another call; all other ways out of here
    // free it.
    if (rc == E_AGAIN || rc == E_SEC_WANT_READ || rc == E_SEC_WANT_WRITE) return rc;
  }
  if ((rc != E_OK || force) && ssl::loaded()) {
    // A quiet shutdown marks the session closed without sending or awaiting anything, so a forced
    // close does not wait for the peer.
    ssl::fn.setQuietShutdown(c->ssl, 1);
    ssl::fn.shutdown(c->ssl);
  }
  freeSession(conn);
  return rc;
}

publicKey* SecurityImp::getKeyFromConn(secureConn_t* conn) {
  if (conn == nullptr || !ssl::loaded()) return nullptr;
  void* cert = ssl::fn.getPeerCertificate(conn->ssl);
  if (cert == nullptr) return nullptr;
  void* pkey = ssl::fn.x509GetPubkey(cert);
  // The key object holds its own reference, so the certificate can go first. The key returned
  // belongs to the caller, who releases it with freeKey.
  ssl::fn.x509Free(cert);
  if (pkey == nullptr) return nullptr;
  int len = 0;
  char* bytes = nullptr;
  if (derOfKey(pkey, &len, &bytes) != E_OK) return nullptr;
  return makeKey(len, bytes);
}

void SecurityImp::freeKey(publicKey* key) {
  if (key == nullptr) return;
  free(key->bytes);
  delete key;
}

Errno SecurityImp::getKeyFromFile(FILE* f, int* length, char** bytes) {
  *length = 0;
  *bytes = nullptr;
  if (!ssl::loaded()) return E_SEC_LIBRARY;
  // f stays open for the caller to close. On success *bytes is malloc memory that the caller
  // frees; on failure it stays null and *length 0.
  void* pkey = ssl::fn.pemReadPubkey(f, nullptr, nullptr, nullptr);
  if (pkey == nullptr) {
    traceSslErrors();
    return E_SEC_CONFIG;
  }
  return derOfKey(pkey, length, bytes);
}
