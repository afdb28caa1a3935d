#include "classes/zvcomm/SslLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "classes/basic/Console.h"

namespace ssl {

Functions fn{};

namespace {

void* handle = nullptr;

#define SLOT(member) offsetof(Functions, member)

}  // namespace

// In the order of the daemon's design. The three locking rows have nothing
// to bind: the library is thread-safe by itself.
const Binding bindings[] = {
    {"CRYPTO_set_locking_callback", nullptr, 0},
    {"CRYPTO_set_id_callback", nullptr, 0},
    {"CRYPTO_num_locks", nullptr, 0},
    {"SSL_library_init", "OPENSSL_init_ssl", SLOT(initSsl)},
    {"TLSv1_method", "TLS_method", SLOT(method)},
    {"SSL_CTX_new", "SSL_CTX_new", SLOT(ctxNew)},
    {"SSL_CTX_set_verify", "SSL_CTX_set_verify", SLOT(ctxSetVerify)},
    {"SSL_CTX_set_cipher_list", "SSL_CTX_set_cipher_list", SLOT(ctxSetCipherList)},
    {"SSL_set_cipher_list", "SSL_set_cipher_list", SLOT(setCipherList)},
    {"SSL_CTX_use_PrivateKey_file", "SSL_CTX_use_PrivateKey_file", SLOT(ctxUsePrivateKeyFile)},
    {"SSL_CTX_use_certificate_chain_file", "SSL_CTX_use_certificate_chain_file",
     SLOT(ctxUseCertificateChainFile)},
    {"SSL_CTX_ctrl", "SSL_CTX_ctrl", SLOT(ctxCtrl)},
    {"SSL_set_quiet_shutdown", "SSL_set_quiet_shutdown", SLOT(setQuietShutdown)},
    {"SSL_CTX_free", "SSL_CTX_free", SLOT(ctxFree)},
    {"SSL_new", "SSL_new", SLOT(sslNew)},
    {"BIO_new_socket", "BIO_new_socket", SLOT(bioNewSocket)},
    {"BIO_ctrl", "BIO_ctrl", SLOT(bioCtrl)},
    {"SSL_set_bio", "SSL_set_bio", SLOT(setBio)},
    {"SSL_get_peer_certificate", "SSL_get1_peer_certificate", SLOT(getPeerCertificate)},
    {"SSL_get_verify_result", "SSL_get_verify_result", SLOT(getVerifyResult)},
    {"SSL_connect", "SSL_connect", SLOT(connect)},
    {"SSL_accept", "SSL_accept", SLOT(accept)},
    {"SSL_read", "SSL_read", SLOT(read)},
    {"SSL_write", "SSL_write", SLOT(write)},
    {"SSL_pending", "SSL_pending", SLOT(pending)},
    {"SSL_shutdown", "SSL_shutdown", SLOT(shutdown)},
    {"SSL_get_shutdown", "SSL_get_shutdown", SLOT(getShutdown)},
    {"BIO_free", "BIO_free", SLOT(bioFree)},
    {"SSL_free", "SSL_free", SLOT(sslFree)},
    {"PEM_read_PUBKEY", "PEM_read_PUBKEY", SLOT(pemReadPubkey)},
    {"i2d_PublicKey", "i2d_PublicKey", SLOT(i2dPublicKey)},
    {"i2d_X509_PUBKEY", "i2d_X509_PUBKEY", SLOT(i2dX509Pubkey)},
    {"X509_get_pubkey", "X509_get_pubkey", SLOT(x509GetPubkey)},
    {"PEM_write_bio_X509", "PEM_write_bio_X509", SLOT(pemWriteBioX509)},
    {"X509_free", "X509_free", SLOT(x509Free)},
    {"BIO_s_file", "BIO_s_file", SLOT(bioSFile)},
    {"BIO_new", "BIO_new", SLOT(bioNew)},
    {"PEM_read_bio_X509", "PEM_read_bio_X509", SLOT(pemReadBioX509)},
    {"EVP_PKEY_free", "EVP_PKEY_free", SLOT(evpPkeyFree)},
    {"SSL_load_error_strings", "OPENSSL_init_ssl", SLOT(initErrorStrings)},
    {"SSL_get_error", "SSL_get_error", SLOT(getError)},
    {"ERR_get_error", "ERR_get_error", SLOT(errGetError)},
    {"SSL_state_string_long", "SSL_state_string_long", SLOT(stateStringLong)},
    {"ERR_print_errors", "ERR_print_errors", SLOT(errPrintErrors)},
    {"ERR_error_string_n", "ERR_error_string_n", SLOT(errErrorStringN)},
    {"BIO_new_fp", "BIO_new_fp", SLOT(bioNewFp)},
    // The security level of a context: the cipher without encryption needs
    // level 0, which only that context gets.
    {"SSL_CTX_set_security_level", "SSL_CTX_set_security_level", SLOT(ctxSetSecurityLevel)},
};
const int nBindings = sizeof bindings / sizeof bindings[0];

#undef SLOT

namespace {

// Bare names are looked for in the system's library folders alone, never
// where the loader's search path or a run path would lead.
constexpr const char* SystemLibraryDirs[] = {
#if defined(__x86_64__)
    "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu",
#elif defined(__aarch64__)
    "/usr/lib/aarch64-linux-gnu", "/lib/aarch64-linux-gnu",
#endif
    "/usr/lib64", "/lib64", "/usr/lib", "/lib"};

// Root's file, which nobody else may change, in a folder nobody else may.
bool rootsOwn(const std::string& path) {
  struct stat st, ds;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
         !(st.st_mode & (S_IWGRP | S_IWOTH)) && stat(dir.c_str(), &ds) == 0 && ds.st_uid == 0 &&
         !(ds.st_mode & (S_IWGRP | S_IWOTH));
}

// The path a configured name is loaded from, or "" when it names no
// library of the system's: an absolute path is taken as it is when root
// alone could have put it there, a relative path never.
std::string systemLibraryPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return name[0] == '/' && rootsOwn(name) ? name : "";
  for (const char* dir : SystemLibraryDirs) {
    const std::string path = std::string(dir) + "/" + name;
    if (rootsOwn(path)) return path;
  }
  return "";
}

}  // namespace

bool loaded() { return handle != nullptr; }

void unload() {
  fn = Functions{};
  if (handle != nullptr) dlclose(handle);
  handle = nullptr;
}

Errno load(const char* names) {
  if (handle != nullptr) return E_OK;
  std::string list = names != nullptr ? names : "";
  size_t start = 0;
  while (handle == nullptr && start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(start, end - start);
    const std::string path = systemLibraryPath(name);
    if (!path.empty()) {
      handle = dlopen(path.c_str(), RTLD_LAZY);
    } else if (name.find('/') != std::string::npos) {
      consprintf(stdout, "TLS library %s is not used: others could have placed it\n",
                 name.c_str());
    }
    start = end + 1;
  }
  if (handle == nullptr) {
    const char* why = dlerror();
    consprintf(stdout, "Failed to open OpenSSL library: (dlerror) %s\n", why != nullptr ? why : "");
    return E_SEC_LIBRARY;
  }
  for (int i = 0; i < nBindings; i++) {
    const Binding& b = bindings[i];
    if (b.symbol == nullptr) continue;
    dlerror();
    void* p = dlsym(handle, b.symbol);
    if (p == nullptr) {
      const char* why = dlerror();
      consprintf(stdout, "Unable to resolve symbol for routine: %s (dlerror) %s\n", b.symbol,
                 why != nullptr ? why : "");
      unload();
      return E_SEC_LIBRARY;
    }
    memcpy(reinterpret_cast<char*>(&fn) + b.slot, &p, sizeof p);
  }
  return E_OK;
}

}  // namespace ssl
