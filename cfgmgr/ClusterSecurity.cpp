// The security state of a cluster configuration: its cipher list, its TLS
// context and the keys it trusts, and the check of a connection's peer
// against them. isAuthorized, run by the receiver thread, takes only
// keyListMutex.

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfgmgr/ClusterConfiguration.h"
#include "classes/basic/SysPaths.h"
#include "classes/basic/Trace.h"
#include "classes/zvcomm/KeyFile.h"
#include "classes/zvcomm/SecurityImp.h"

namespace {

constexpr const char* NoAuthentication = "EMPTY";
constexpr const char* KnownClusterCiphers = "ALL:eNULL:!aNULL";
// As many addresses as a cluster has nodes; an older one gives way.
constexpr int MaxProvenKeys = 4096;

// Cluster names become part of a file name: letters, digits, '.', '_' and
// '-' only, and no leading '.'.
bool nameFitsFileName(const char* name) {
  // An empty name would pass the loop untested, and the '.' test also keeps out ".."; a '/' fails
  // in the loop.
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  for (const char* p = name; *p != '\0'; p++) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool ClusterSecurity::authIsRequiredM() const {
  return cipherList != nullptr && strcasecmp(cipherList, NoAuthentication) != 0;
}

Errno ClusterSecurity::setCipherListM(const char* list) {
  // Copied before the old list is freed, so on E_NOMEM the old list and authRequired stay as they
  // were.
  char* copy = strdup(list);
  if (copy == nullptr) return E_NOMEM;
  free(cipherList);
  cipherList = copy;
  authRequired = authIsRequiredM();
  return E_OK;
}

void ClusterSecurity::initSecurityLocks() {
  secMutex.init(MutexNameSecurityConfig);
  keyListMutex.init(MutexNameSecurityConfig);
}

ClusterSecurity::~ClusterSecurity() {
  free(cipherList);
  if (secImp != nullptr) secImp->destroyCtx(secCtx);
}

Errno ClusterSecurity::openSessionOn(int sock, secureConn_t** sc) {
  ThMutexHolder h(&secMutex);
  *sc = nullptr;
  if (secImp == nullptr || secCtx == nullptr) return E_SEC_LIBRARY;
  *sc = secImp->openSession(sock, secCtx);
  return *sc != nullptr ? E_OK : E_NOMEM;
}

bool ClusterSecurity::trusts(const ClusterInfoList& list, int keyLen, const char* key) {
  ThMutexHolder l(&keyListMutex);
  return list.contains(keyLen, key);
}

// Each step is skipped when its result is already there, so a repeated call with library, context
// and keys in place returns E_OK without opening keyFile. Any failure gives up the context and the
// keys: if the third key of a file cannot be read, the two before it are dropped as well. The
// caller holds secMutex.
Errno ClusterSecurity::makeSecurityAvailableM(const char* keyFile) {
  Errno rc = E_OK;
  if (secImp == nullptr) rc = E_SEC_LIBRARY;
  if (rc == E_OK && !secImp->isLoaded()) rc = secImp->loadLibrary();
  if (rc == E_OK && secCtx == nullptr) {
    secCtx = secImp->createCtx(cipherList);
    if (secCtx == nullptr) rc = E_SEC_CONTEXT;
  }
  // secMutex is enough for this look, since the list changes only with both mutexes held.
  if (rc == E_OK && authorizedKeys.isEmpty()) {
    // Read outside keyListMutex, so that no key check waits for the file.
    ClusterInfoList fresh;
    rc = fresh.addFromFile(keyFile);
    ThMutexHolder l(&keyListMutex);
    // The list was empty, so fresh gets nothing to free, and exchanging one pointer keeps the
    // mutex held only briefly.
    authorizedKeys.swap(fresh);
  }
  if (rc != E_OK) {
    ThMutexHolder l(&keyListMutex);
    authorizedKeys.removeAll();
    if (secCtx != nullptr) secImp->destroyCtx(secCtx);
    secCtx = nullptr;
  }
  return rc;
}

Errno ClusterSecurity::makeSecurityAvailable(const char* keyFile) {
  ThMutexHolder h(&secMutex);
  return makeSecurityAvailableM(keyFile);
}

// Rebuilds the security state of a remote cluster from its key file; a local one is left alone.
// For the name lab1 the file is known_cluster.lab1: if it opens, KnownClusterCiphers and its keys
// take effect; if not, the list becomes EMPTY, no context is made and the result is still E_OK.
Errno ClusterConfiguration::readKnownCluster() {
  if (isLocal()) return E_OK;
  ThMutexHolder h(&secMutex);
  {
    ThMutexHolder l(&keyListMutex);
    // makeSecurityAvailableM reads the file only when this list is empty.
    authorizedKeys.removeAll();
  }
  // A name that would leave the key folder never names a key file.
  const bool safe = nameFitsFileName(clusterName);
  const std::string path = sysPaths().ssl(std::string("known_cluster.") + clusterName);
  bool readable = false;
  if (safe) {
    Errno openRc;
    FILE* f = openKeyFile(path.c_str(), &openRc);
    if (f != nullptr) {
      readable = true;
      fclose(f);
    }
  }
  // The context was made from the former cipher list, and makeSecurityAvailableM would keep it if
  // secCtx were still set.
  if (secCtx != nullptr && secImp != nullptr) secImp->destroyCtx(secCtx);
  secCtx = nullptr;
  Errno rc = setCipherListM(readable ? KnownClusterCiphers : NoAuthentication);
  TRACE(TRC_ZV, 2, TRC_AUTH + 1, uint32_t(clusterIndex), readable ? 1u : 0u);
  if (rc == E_OK && authIsRequiredM()) rc = makeSecurityAvailableM(path.c_str());
  return rc;
}

Errno ClusterSecurity::addClusterInfoM(const char* name, uint64_t id, int port, int keyLen,
                                       const char* key) {
  ThMutexHolder l(&keyListMutex);
  return clusterInfoList.add(name, id, port, keyLen, key);
}

bool ClusterSecurity::provedKey(IpAddr from, int keyLen, const char* key) {
  if (keyLen <= 0 || key == nullptr) return false;
  ThMutexHolder l(&keyListMutex);
  const auto it = provenKeys.find(from.addr);
  return it != provenKeys.end() && it->second.size() == size_t(keyLen) &&
         memcmp(it->second.data(), key, size_t(keyLen)) == 0;
}

void ClusterSecurity::keepOnlyClusterInfoM(uint64_t id) {
  ThMutexHolder l(&keyListMutex);
  clusterInfoList.removeAllBut(id);
}

// Takes the public key from the connection and searches one of two lists: the group's records for
// a remote cluster with joined set, otherwise the keys of the key file, so also for a remote
// cluster before the join. A match is stored under the peer's address for provedKey; a refusal
// leaves an earlier entry as it is.
bool ClusterConfiguration::isAuthorized(void* sslConn, IpAddr peer) {
  if (secImp == nullptr) return false;
  publicKey* key = secImp->getKeyFromConn(static_cast<secureConn_t*>(sslConn));
  if (key == nullptr) return false;
  // A remote cluster's group brings the keys of its clusters.
  const bool found = trusts(!isLocal() && joined ? clusterInfoList : authorizedKeys,
                            int(key->length), reinterpret_cast<const char*>(key->bytes));
  if (found) {
    ThMutexHolder l(&keyListMutex);
    if (provenKeys.size() >= size_t(MaxProvenKeys) && provenKeys.count(peer.addr) == 0)
      provenKeys.erase(provenKeys.begin());
    provenKeys[peer.addr].assign(reinterpret_cast<const char*>(key->bytes), key->length);
  }
  // Freed on both outcomes, and only now, because the search and the copy above read its bytes.
  SecurityImp::freeKey(key);
  TRACE(TRC_ZV, 2, TRC_AUTH + 3, uint32_t(clusterIndex), found ? 1u : 0u);
  return found;
}

