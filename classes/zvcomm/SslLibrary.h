#pragma once
// The TLS library as the daemon binds it: loaded at run time by name, every
// function it calls looked up by name into one table of pointers. No header
// of the library is used; the few types it passes are opaque pointers and
// the constants below are its stable ABI values.
//
// The library of this system's platform is the third major version: the
// thread-locking callbacks are gone (it locks for itself), library and
// error-text set-up is one init call, the peer-certificate call returns a
// reference of its own, and the version-flexible method stands for the
// version-1 one (the context is then held to version 1.2 or later).

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "classes/basic/Errno.h"

namespace ssl {

// Constants of the library's ABI.
constexpr int VERIFY_PEER = 1;
constexpr int FILETYPE_PEM = 1;
constexpr int CTRL_MODE = 33;
constexpr int CTRL_SET_READ_AHEAD = 41;
constexpr int CTRL_SET_MIN_PROTO_VERSION = 123;
constexpr int CTRL_SET_MAX_PROTO_VERSION = 124;
constexpr long MODE_ENABLE_PARTIAL_WRITE = 1;
constexpr long TLS1_2_VERSION = 0x0303;
constexpr int ERROR_WANT_READ = 2;
constexpr int ERROR_WANT_WRITE = 3;
constexpr int BIO_NOCLOSE = 0;
constexpr int BIO_CLOSE = 1;
constexpr int BIO_FP_READ = 2;
constexpr int BIO_C_SET_FILENAME = 108;
constexpr uint64_t INIT_LOAD_CRYPTO_STRINGS = 0x00000002;
constexpr uint64_t INIT_LOAD_SSL_STRINGS = 0x00200000;

using VerifyCallback = int (*)(int preverifyOk, void* storeCtx);

// One pointer per function the daemon calls; all null while not loaded.
struct Functions {
  int (*initSsl)(uint64_t opts, const void* settings);
  int (*initErrorStrings)(uint64_t opts, const void* settings);
  const void* (*method)();
  void* (*ctxNew)(const void* method);
  void (*ctxSetVerify)(void* ctx, int mode, VerifyCallback cb);
  int (*ctxSetCipherList)(void* ctx, const char* list);
  int (*setCipherList)(void* ssl, const char* list);
  int (*ctxUsePrivateKeyFile)(void* ctx, const char* file, int type);
  int (*ctxUseCertificateChainFile)(void* ctx, const char* file);
  long (*ctxCtrl)(void* ctx, int cmd, long larg, void* parg);
  void (*ctxSetSecurityLevel)(void* ctx, int level);
  void (*setQuietShutdown)(void* ssl, int mode);
  void (*ctxFree)(void* ctx);
  void* (*sslNew)(void* ctx);
  void* (*bioNewSocket)(int sock, int closeFlag);
  long (*bioCtrl)(void* bio, int cmd, long larg, void* parg);
  void (*setBio)(void* ssl, void* rbio, void* wbio);
  void* (*getPeerCertificate)(const void* ssl);
  long (*getVerifyResult)(const void* ssl);
  int (*connect)(void* ssl);
  int (*accept)(void* ssl);
  int (*read)(void* ssl, void* buf, int n);
  int (*write)(void* ssl, const void* buf, int n);
  int (*pending)(const void* ssl);
  int (*shutdown)(void* ssl);
  int (*getShutdown)(const void* ssl);
  int (*bioFree)(void* bio);
  void (*sslFree)(void* ssl);
  void* (*pemReadPubkey)(FILE* f, void** out, void* cb, void* u);
  int (*i2dPublicKey)(const void* pkey, unsigned char** out);
  int (*i2dX509Pubkey)(const void* pubkey, unsigned char** out);
  void* (*x509GetPubkey)(void* x509);
  int (*pemWriteBioX509)(void* bio, void* x509);
  void (*x509Free)(void* x509);
  const void* (*bioSFile)();
  void* (*bioNew)(const void* method);
  void* (*pemReadBioX509)(void* bio, void** out, void* cb, void* u);
  void (*evpPkeyFree)(void* pkey);
  int (*getError)(const void* ssl, int ret);
  unsigned long (*errGetError)();
  const char* (*stateStringLong)(const void* ssl);
  void (*errPrintErrors)(void* bio);
  void (*errErrorStringN)(unsigned long e, char* buf, size_t len);
  void* (*bioNewFp)(FILE* f, int closeFlag);
};

// One row per function of the daemon's design: the name it has there, the
// library's name for it now (null: nothing to bind, the library does it
// itself), and its slot.
struct Binding {
  const char* designName;
  const char* symbol;
  size_t slot;  // offset in Functions; unused without a symbol
};
extern const Binding bindings[];
extern const int nBindings;

extern Functions fn;

// Opens the first library of the ':'-separated names that opens and binds
// every row. 721 (with the console line) when none opens or a symbol is
// missing; nothing stays loaded then.
Errno load(const char* names);
void unload();
bool loaded();

}  // namespace ssl
